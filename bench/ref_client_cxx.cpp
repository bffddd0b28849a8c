// The reference client compiled as C++ with the C++ runtime loaded.
#include "ref_client.c"
