// GTK menus built from the platform's menu snapshot (context menus and menu bars), with
// accelerators. Each activatable item reports its id through the shared activation. Main thread.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/WebView.h"

namespace platform::linux_x11 {

class MenuBuilder {
  public:
    // `accel_group`, when set, takes the items' accelerators (a menu bar's); without it they are
    // only shown.
    MenuBuilder(std::shared_ptr<MenuActivation> on_activate, GtkAccelGroup* accel_group)
        : on_activate_(std::move(on_activate)), accel_group_(accel_group) {}

    void fill(GtkMenuShell* shell, const std::vector<MenuNode>& nodes);

  private:
    struct Activation {
        std::shared_ptr<MenuActivation> fn;
        std::string id;
    };

    GtkWidget* item(const MenuNode& node);
    void accelerate(GtkWidget* w, const Accelerator& a);

    std::shared_ptr<MenuActivation> on_activate_;
    GtkAccelGroup* accel_group_;
};

}  // namespace platform::linux_x11
