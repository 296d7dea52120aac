// vn-transfer-bench: the client side of the transfer benchmark (scripts/bench.d/transfer). Moves
// one file through presigned object URLs of a running vn-fake-backend with the service's own
// object-storage transport, so the benchmark can time it against the curl tool.
//
//   vn-transfer-bench intent BASE_URL SIZE     signs in, registers an upload; prints "ID UPLOAD_URL"
//   vn-transfer-bench download BASE_URL ID     completes the upload; prints the download URL
//   vn-transfer-bench put URL FILE             uploads FILE
//   vn-transfer-bench get URL FILE             downloads into FILE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fakebackend/bench_client.h"
#include "httpclient/httpclient.h"
#include "restapi/restapi.h"

namespace {

int Die(const std::string& what) {
  std::fprintf(stderr, "vn-transfer-bench: %s\n", what.c_str());
  return 1;
}

int Transfer(bool put, const std::string& url, const std::string& file) {
  int fd = put ? ::open(file.c_str(), O_RDONLY | O_CLOEXEC) : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Die("open " + file);
  vn::httpclient::Request req;
  req.url = url;
  if (put) {
    struct stat st {};
    ::fstat(fd, &st);
    req.method = "PUT";
    req.body = vn::httpclient::Body::FromFd(fd, st.st_size);
  } else {
    req.response_fd = fd;
  }
  auto r = vn::restapi::S3SharedTransport()->Do(vn::Background(), req);
  ::close(fd);
  if (!r) return Die(r.error().Text());
  if (r->status_code / 100 != 2) return Die("status " + r->status);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Die("usage: intent BASE SIZE | download BASE ID | put URL FILE | get URL FILE");
  const std::string cmd = argv[1], a = argv[2], b = argv[3];
  if (cmd == "put" || cmd == "get") return Transfer(cmd == "put", a, b);
  auto client = vn::fakebackend::SignedInClient(a, "vn-transfer-bench");
  if (!client) return Die(client.error().Text());
  if (cmd == "intent") {
    vn::restapi::CreateUploadRequest req;
    req.GameID = 10;
    req.SaveID = "bench";
    req.SnapshotID = std::string(64, 'e');
    req.ArchiveFormat = ".tar.lz4";
    req.ArchiveSizeBytes = std::stoll(b);
    auto intent = (*client)->CreateUpload(vn::Background(), req);
    if (!intent || !intent->UploadURL) return Die(intent ? "no upload URL" : intent.error().Text());
    std::printf("%lld %s\n", static_cast<long long>(intent->ID), intent->UploadURL->c_str());
    return 0;
  }
  if (cmd == "download") {
    int64_t id = std::stoll(b);
    if (vn::Error err = (*client)->CompleteUpload(vn::Background(), id)) return Die(err.Text());
    auto url = (*client)->GetDownloadURL(vn::Background(), id);
    if (!url) return Die(url.error().Text());
    std::printf("%s\n", url->DownloadURL.c_str());
    return 0;
  }
  return Die("unknown command " + cmd);
}
