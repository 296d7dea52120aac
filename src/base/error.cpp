/*
 * Each constructor builds a fresh shared Rep with the text and, as needed, causes, an errno or a
 * typed payload, so an error's identity is its Rep pointer. A success Error has no Rep; the
 * accessors then return shared empty statics. Is, FindTyped and Join walk or build the cause tree,
 * checking an error itself before its causes, in order, depth first.
 */
#include "base/error.h"

#include <cstring>

namespace vn {

namespace {
// These let Text and Causes return a const reference even for success, which has no Rep.
const std::string kEmpty;
const std::vector<Error> kNoCauses;

// strerror's text with a lower-case first letter ("no such file or directory").
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  // Lower-cases only when the second letter is not a capital too, so "Permission denied" becomes
  // "permission denied" while a text opening with two capitals is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

Error Error::New(std::string text) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  for (auto& c : causes) {
    // Success values among the causes are dropped, so Causes() holds only real errors.
    if (c) rep->causes.push_back(std::move(c));
  }
  e.rep_ = std::move(rep);
  return e;
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  // With op and path both empty no ": " is added: Sys("", EADDRINUSE) gives just "address already
  // in use".
  if (!text.empty()) text += ": ";
  text += ErrnoText(err);
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->err_no = err;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::MakeTyped(std::shared_ptr<const void> value, const std::type_info& type, std::string text,
                       std::vector<Error> causes) {
  Error e;
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  for (auto& c : causes) {
    if (c) rep->causes.push_back(std::move(c));
  }
  rep->typed = std::move(value);
  rep->type = &type;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::Text() const { return rep_ ? rep_->text : kEmpty; }
const std::vector<Error>& Error::Causes() const { return rep_ ? rep_->causes : kNoCauses; }
int Error::Errno() const { return rep_ ? rep_->err_no : 0; }

const void* Error::TypedPayload(const std::type_info& type) const {
  if (rep_ && rep_->type && *rep_->type == type) return rep_->typed.get();
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success, so Is(Error(), Error()) is true.
  if (!err) return !target;
  if (err.SameAs(target)) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool Is(const Error& err, int errnum) {
  if (!err) return false;
  if (err.Errno() == errnum) return true;
  for (const auto& c : err.Causes()) {
    if (Is(c, errnum)) return true;
  }
  return false;
}

namespace detail {
const void* FindTyped(const Error& err, const std::type_info& type) {
  if (!err) return nullptr;
  if (const void* p = err.TypedPayload(type)) return p;
  for (const auto& c : err.Causes()) {
    if (const void* p = FindTyped(c, type)) return p;
  }
  return nullptr;
}
}  // namespace detail

Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  std::string text;
  for (const auto& e : errs) {
    if (!e) continue;
    // The newline goes before every kept text but the first: for {Error(), a, b} the text is a's
    // text, "\n", then b's.
    if (!kept.empty()) text += '\n';
    text += e.Text();
    kept.push_back(e);
  }
  // An empty list or all successes give success, not an error with empty text.
  if (kept.empty()) return Error();
  return Error::Wrap(std::move(text), std::move(kept));
}

}  // namespace vn
