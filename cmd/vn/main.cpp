/*
 * Program entry: passes arguments to Main, which ends the process itself.
 */
#include "frame.h"

int main(int argc, char** argv) { return vn::vncli::Main(argc, argv); }
