// The C probe compiled as C++, with the C++ interface's headers included
// before it: <msgbase.h> and those headers must live side by side in one
// C++ file.
#include "msgbase/msgbase.h"
#include "msgbase/post.h"
#include "platform/file.h"
#include "tests/capi/capi_probe.c"
