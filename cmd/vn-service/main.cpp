// vn-service: the per-user background service. Takes no arguments.
#include "service.h"

int main() { return vn::service::Main(); }
