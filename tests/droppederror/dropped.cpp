// Never part of a build of its own: each case drops a returned error, and the build must refuse it.
#include "base/error.h"

// Declared only: the object is compiled, never linked.
vn::Error Check();
vn::Result<int> Count();
vn::Result<void> Done();

void Drop() {
#if defined(VN_DROP_error)
  Check();
#elif defined(VN_DROP_result)
  Count();
#elif defined(VN_DROP_result_void)
  Done();
#endif
}
