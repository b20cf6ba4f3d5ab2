/*
 * Program entry: main hands control to app_lib::run through app_main.
 */
#include "lib/Run.h"

namespace {
int app_main() {
    app_lib::run();
}
}  // namespace

int main() {
    return app_main();
}
