/*
 * Supplies test-only platform pieces: a headless main loop, a fake web view host, an echo-script
 * hook that does nothing, and a single-instance claim that always succeeds.
 */
#include "platform/MainLoop.h"
#include "platform/SingleInstance.h"
#include "platform/WebViewTesting.h"
#include "platform/fake/FakeDesktop.h"

namespace platform {

Result<std::unique_ptr<MainLoop>> make_main_loop() {
    return make_headless_main_loop();
}

Result<std::unique_ptr<WebViewHost>> make_webview_host() {
    return std::unique_ptr<WebViewHost>(std::make_unique<fake::FakeWebViewHost>());
}

void add_echo_script_handler_for_testing(WebWindow&, const std::string&, std::function<void()>) {}

Result<InstanceClaim> claim_single_instance(const std::string&, const InstanceMessage&,
                                            std::function<void(InstanceMessage)>) {
    // Name, message and callback are ignored; each call gets a fresh empty claim.
    struct Claim final : SingleInstance {};
    return InstanceClaim{std::make_unique<Claim>()};
}

}  // namespace platform
