// GTK menus built from the platform's menu snapshot (GtkMenus.h).
#include "GtkMenus.h"

#include "KeyNames.h"

namespace platform::linux_x11 {

// Appends one widget for each node, in order; item() calls back here for a submenu, so the nesting
// follows the snapshot's.
void MenuBuilder::fill(GtkMenuShell* shell, const std::vector<MenuNode>& nodes) {
    for (const auto& node : nodes) gtk_menu_shell_append(shell, item(node));
}

GtkWidget* MenuBuilder::item(const MenuNode& node) {
    // A separator takes no label, state, accelerator or callback.
    if (node.kind == MenuNode::Kind::Separator) return gtk_separator_menu_item_new();
    GtkWidget* w = node.kind == MenuNode::Kind::Check
                       ? gtk_check_menu_item_new_with_label(node.text.c_str())
                       : gtk_menu_item_new_with_label(node.text.c_str());
    if (node.kind == MenuNode::Kind::Check)
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), node.checked);
    gtk_widget_set_sensitive(w, node.enabled);
    // A submenu shares the menu's accelerator group and returns before accelerate() and
    // "activate", so a submenu item reports no id and gets no accelerator.
    if (node.kind == MenuNode::Kind::Submenu) {
        GtkWidget* sub = gtk_menu_new();
        if (accel_group_) gtk_menu_set_accel_group(GTK_MENU(sub), accel_group_);
        fill(GTK_MENU_SHELL(sub), node.children);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        return w;
    }
    if (node.accelerator) accelerate(w, *node.accelerator);
    // Each item's closure owns a heap Activation with the node's id and a share of the activation,
    // which the destroy notifier deletes when the handler goes, so the activation outlives the
    // builder.
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* a = static_cast<Activation*>(data);
            // An empty activation function is skipped, not called.
            if (*a->fn) (*a->fn)(a->id);
        }),
        new Activation{on_activate_, node.id},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    return w;
}

void MenuBuilder::accelerate(GtkWidget* w, const Accelerator& a) {
    guint key = keyval_of(a.key);
    // A key name keyval_of cannot map leaves the item without an accelerator.
    if (key == GDK_KEY_VoidSymbol || key == 0) return;
    auto mods =
        GdkModifierType((a.control ? GDK_CONTROL_MASK : 0) | (a.shift ? GDK_SHIFT_MASK : 0) |
                        (a.alt ? GDK_MOD1_MASK : 0) | (a.super ? GDK_SUPER_MASK : 0));
    // With a group the keys activate the item; without one, the item's accelerator label only
    // shows them.
    if (accel_group_)
        gtk_widget_add_accelerator(w, "activate", accel_group_, key, mods, GTK_ACCEL_VISIBLE);
    else if (auto* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_ACCEL_LABEL(label))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

}  // namespace platform::linux_x11
