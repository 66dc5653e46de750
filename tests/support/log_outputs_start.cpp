// Every test program starts as the command does: the logger's outputs are
// registered before anything logs (linked as an object, so that the
// registration is never left out of a program).
#include "liblogout/log_outputs.h"

namespace {

const bool g_outputs_registered = [] {
    log_outputs_register();
    return true;
}();

}  // namespace
