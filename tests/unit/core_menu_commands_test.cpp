/*
 * Tests the menu plugin commands through CoreCommandHarness with the main window open. Items are
 * made by new and then referred to by a {rid, kind} pair. They are arranged into menus and
 * submenus, read and changed, shown as a popup or a menu bar on fake windows, and chosen. Choosing
 * a custom item emits the menu event with the item's id, which the fixture collects in chosen_. In
 * these tests, predefined and default items act on the window or app and emit nothing. The last
 * test checks the accelerator parser on its own.
 */
#include <gtest/gtest.h>

#include "atrium/CoreGroups.h"
#include "atrium/Menu.h"
#include "platform/fake/FakeDesktop.h"
#include "support/CoreCommandHarness.h"

namespace {

using atrium::Json;
using platform::MenuNode;

class MenuCommands : public ::testing::Test {
  protected:
    // Opens the main window before any test reads the fake window, and records each menu event
    // payload, parsed as JSON, in arrival order.
    void SetUp() override {
        harness_.open(app_config::main_window_settings());
        main_ = platform::fake::window("main");
        harness_.app().listen(std::string(atrium::kMenuEvent), [this](const atrium::Event& e) {
            chosen_.push_back(Json::parse(e.payload));
        });
    }

    // Prefixes the plugin name. The body defaults to an empty object for commands that take no
    // arguments.
    testing_support::Answer call(std::string_view command, Json body = Json::object()) {
        return harness_.call("plugin:menu|" + std::string(command), std::move(body));
    }
    // Makes an item and answers its reference {"rid", "kind"}.
    Json make(const std::string& kind, Json options = Json::object()) {
        auto made = call("new", {{"kind", kind}, {"options", std::move(options)}});
        EXPECT_TRUE(made.ok) << made.value;
        // kind is taken from the argument, not from the answer.
        return Json{{"rid", made.value["rid"]}, {"kind", kind}};
    }
    // Merges extra keys into a copy of the reference; update overwrites any key both share.
    static Json with(Json ref, Json extra) {
        ref.update(extra);
        return ref;
    }
    // Reads the id of each item of a menu, in menu order.
    std::vector<std::string> item_ids(const Json& menu) {
        std::vector<std::string> ids;
        for (const auto& item : call("items", menu).value) ids.push_back(item["id"]);
        return ids;
    }

    testing_support::CoreCommandHarness harness_;
    platform::fake::FakeWebWindow* main_ = nullptr;
    std::vector<Json> chosen_;
};

TEST_F(MenuCommands, ItemsAreMadeArrangedAndDescribed) {
    auto menu = make("Menu");
    auto open =
        make("MenuItem", {{"id", "open"}, {"text", "Открыть"}, {"accelerator", "CmdOrCtrl+O"}});
    auto mute = make("Check", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}});
    auto edit = make(
        "Submenu",
        {{"id", "edit"}, {"text", "Edit"}, {"items", {make("Predefined", {{"item", "Copy"}})}}});
    auto sep = make("Predefined", {{"id", "sep"}, {"item", "Separator"}});

    // append gives [open, edit] and prepend puts mute first. insert at position 2 then places sep
    // between open and edit, giving [mute, open, sep, edit].
    ASSERT_TRUE(call("append", with(menu, {{"items", {open, edit}}})).ok);
    ASSERT_TRUE(call("prepend", with(menu, {{"items", {mute}}})).ok);
    ASSERT_TRUE(call("insert", with(menu, {{"items", {sep}}, {"position", 2}})).ok);
    EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"mute", "open", "sep", "edit"}));
    // get finds an item by id and answers its reference plus the id. An unknown id answers null
    // rather than an error.
    EXPECT_EQ(call("get", with(menu, {{"id", "open"}})).value,
              (Json{{"rid", open["rid"]}, {"kind", "MenuItem"}, {"id", "open"}}));
    EXPECT_EQ(call("get", with(menu, {{"id", "none"}})).value, nullptr);

    EXPECT_EQ(call("text", open).value, "Открыть");
    ASSERT_TRUE(call("set_text", with(open, {{"text", "Open"}})).ok);
    EXPECT_EQ(call("text", open).value, "Open");
    // A separator answers empty text, not an error.
    EXPECT_EQ(call("text", sep).value, "");
    EXPECT_EQ(call("is_checked", mute).value, true);
    ASSERT_TRUE(call("set_checked", with(mute, {{"checked", false}})).ok);
    EXPECT_EQ(call("is_checked", mute).value, false);
    EXPECT_EQ(call("is_enabled", open).value, true);
    ASSERT_TRUE(call("set_enabled", with(open, {{"enabled", false}})).ok);
    EXPECT_EQ(call("is_enabled", open).value, false);

    // remove_at answers the removed item. After that the menu holds 3 items, so position 9 answers
    // null. remove by reference then leaves [open, edit].
    EXPECT_EQ(call("remove_at", with(menu, {{"position", 2}})).value["id"], "sep");
    EXPECT_EQ(call("remove_at", with(menu, {{"position", 9}})).value, nullptr);
    ASSERT_TRUE(call("remove", with(menu, {{"item", mute}})).ok);
    EXPECT_EQ(item_ids(menu), (std::vector<std::string>{"open", "edit"}));
    // Generated ids are distinct.
    EXPECT_NE(call("new", {{"kind", "MenuItem"}}).value["id"],
              call("new", {{"kind", "MenuItem"}}).value["id"]);
}

TEST_F(MenuCommands, BadRequestsAreRefusedAndChangeNothing) {
    auto menu = make("Menu");
    auto sub = make("Submenu", {{"text", "Sub"}});
    auto item = make("MenuItem", {{"id", "only"}});
    ASSERT_TRUE(call("append", with(menu, {{"items", {item, sub}}})).ok);
    // The rids are dumped so the expected messages show them exactly as the error text prints
    // them.
    const std::string sub_rid = sub["rid"].dump();
    const std::string item_rid = item["rid"].dump();

    // Covers an unknown kind, and a predefined item that is missing or unknown. It also covers bad
    // accelerators, a menu or submenu placed where it cannot go, and a reference whose kind does
    // not match its rid. The rest are a command that does not fit the item's kind, a position past
    // the two items, and popups with an unknown window or a point missing y.
    const std::pair<std::pair<const char*, Json>, std::string> cases[] = {
        {{"new", {{"kind", "Button"}}},
         "invalid args `kind` for command `new`: unknown menu item kind `Button`"},
        {{"new", {{"kind", "Predefined"}}},
         "invalid args `options.item` for command `new`: missing required key"},
        {{"new", {{"kind", "Predefined"}, {"options", {{"item", "About"}}}}},
         "invalid args `options.item` for command `new`: unknown predefined item `About`"},
        {{"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Hyper+K"}}}}},
         "invalid accelerator `Ctrl+Hyper+K`"},
        {{"new", {{"kind", "MenuItem"}, {"options", 5}}},
         "invalid args `options` for command `new`: expected an object"},
        {{"append", with(menu, {{"items", {menu}}})}, "a menu cannot be an item of another menu"},
        {{"append", with(sub, {{"items", {sub}}})}, "a submenu cannot contain itself"},
        {{"append", with(menu, {{"items", {{{"rid", 123456}, {"kind", "MenuItem"}}}}})},
         "resource id 123456 is not a menu item"},
        {{"append", with(menu, {{"items", {{{"rid", item["rid"]}, {"kind", "Check"}}}}})},
         "resource id " + item_rid + " is a MenuItem, not a Check"},
        {{"append", with(menu, {{"items", {5}}})},
         "invalid args `items` for command `append`: expected a menu item"},
        {{"append", item}, "`append` needs a menu or a submenu"},
        {{"insert", with(menu, {{"items", {item}}, {"position", 3}})},
         "position 3 is past the end of the menu (2 items)"},
        {{"remove", with(sub, {{"item", item}})}, "the item is not in this menu"},
        {{"set_checked", with(item, {{"checked", true}})},
         "`set_checked` does not apply to a MenuItem"},
        {{"set_text", with(menu, {{"text", "x"}})}, "`set_text` does not apply to a Menu"},
        {{"set_accelerator", with(item, {{"accelerator", "Ctrl+"}})},
         "invalid accelerator `Ctrl+`"},
        {{"set_as_app_menu", sub}, "`set_as_app_menu` does not apply to a Submenu"},
        {{"popup", with(menu, {{"window", "nowhere"}})}, "window not found"},
        {{"popup", with(menu, {{"at", {{"x", 1}}}})},
         "invalid args `at.y` for command `popup`: missing required key"},
        {{"set_icon", with(item, {{"icon", 1}})}, "`set_icon` does not apply to a MenuItem"},
    };
    for (const auto& [request, error] : cases) {
        SCOPED_TRACE(request.first + std::string(" ") + request.second.dump());
        auto answer = call(request.first, request.second);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, error);
    }
    // After every refusal the menu still has its two items, the submenu is still empty and no
    // popup was shown.
    EXPECT_EQ(item_ids(menu).size(), 2u);
    EXPECT_TRUE(call("items", sub).value.empty());
    EXPECT_FALSE(main_->last_popup());
}

TEST_F(MenuCommands, APopupShowsTheMenuAndChoosingReportsTheItem) {
    auto menu = make("Menu");
    auto open =
        make("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "ctrl+shift+o"}});
    auto mute = make("Check", {{"id", "mute"}, {"text", "Mute"}});
    auto off = make("MenuItem", {{"id", "off"}, {"text", "Off"}, {"enabled", false}});
    auto copy = make("Predefined", {{"item", "Copy"}});
    auto sub = make("Submenu",
                    {{"text", "More"}, {"items", {make("Predefined", {{"item", "Separator"}})}}});
    ASSERT_TRUE(call("append", with(menu, {{"items", {open, mute, off, copy, sub}}})).ok);

    ASSERT_TRUE(call("popup", with(menu, {{"at", {{"x", 5}, {"y", 6}}}})).ok);
    ASSERT_TRUE(main_->last_popup());
    const auto& nodes = *main_->last_popup();
    ASSERT_EQ(nodes.size(), 5u);
    EXPECT_EQ(nodes[0].text, "Open");
    // The accelerator becomes modifier flags in the order ctrl, shift, alt, super, plus an
    // upper-case key. So ctrl+shift+o sets the first two flags with key O.
    EXPECT_EQ(nodes[0].accelerator, (platform::Accelerator{true, true, false, false, "O"}));
    EXPECT_EQ(nodes[1].kind, MenuNode::Kind::Check);
    EXPECT_FALSE(nodes[2].enabled);
    EXPECT_EQ(nodes[3].text, "Copy");
    EXPECT_EQ(nodes[4].kind, MenuNode::Kind::Submenu);
    ASSERT_EQ(nodes[4].children.size(), 1u);
    EXPECT_EQ(nodes[4].children[0].kind, MenuNode::Kind::Separator);
    EXPECT_EQ(main_->last_popup_position(), (platform::Point{5, 6}));

    // Activating the check item emits mute and sets it checked, which is_checked confirms below.
    main_->activate_popup_item(nodes[0].id);
    main_->activate_popup_item(nodes[1].id);
    main_->activate_popup_item(nodes[2].id);  // disabled: nothing
    main_->activate_popup_item(nodes[3].id);  // predefined: its own action
    main_->activate_popup_item("unknown");
    // Only the enabled custom items emit; the disabled item and the unknown id are ignored.
    EXPECT_EQ(chosen_, (std::vector<Json>{"open", "mute"}));
    EXPECT_EQ(call("is_checked", mute).value, true);
    // The predefined Copy reaches the window as a request instead of an event.
    EXPECT_EQ(main_->requests(), std::vector<std::string>{"edit:Copy"});

    ASSERT_TRUE(call("popup", menu).ok);  // at the pointer
    // Without at, the popup goes to the pointer and the fake records no position.
    EXPECT_FALSE(main_->last_popup_position());
}

// set_as_app_menu sets the bar of both open windows and of windows opened later, and answers the
// app menu it replaced, or null. set_as_window_menu overrides the window named by window and
// answers that window's previous window menu, or null.
TEST_F(MenuCommands, MenuBarsFollowTheAppAndWindowMenus) {
    auto app_menu = make("Menu", {{"id", "app"}, {"items", {make("Submenu", {{"text", "File"}})}}});
    auto own_menu =
        make("Menu", {{"id", "own"}, {"items", {make("MenuItem", {{"id", "x"}, {"text", "X"}})}}});
    atrium::WindowSettings canvas;
    canvas.label = "annotation-canvas";
    harness_.open(canvas);

    EXPECT_EQ(call("set_as_app_menu", app_menu).value, nullptr);
    auto* fake_canvas = platform::fake::window("annotation-canvas");
    ASSERT_EQ(main_->menu_bar().size(), 1u);
    EXPECT_EQ(main_->menu_bar()[0].text, "File");
    EXPECT_EQ(fake_canvas->menu_bar().size(), 1u);

    EXPECT_EQ(call("set_as_window_menu", with(own_menu, {{"window", "annotation-canvas"}})).value,
              nullptr);
    EXPECT_EQ(fake_canvas->menu_bar()[0].text, "X");
    // The page sits below the bar.
    EXPECT_EQ(
        harness_.call("plugin:webview|webview_position", Json::object(), "annotation-canvas").value,
        (Json{{"x", 0.0}, {"y", 25.0}}));
    EXPECT_EQ(main_->menu_bar()[0].text, "File");
    EXPECT_EQ(
        call("set_as_window_menu", with(own_menu, {{"window", "annotation-canvas"}})).value["id"],
        "own");

    // A change to an item shows at once; a window opened later gets the app menu.
    ASSERT_TRUE(call("set_text", Json{{"rid", call("items", own_menu).value[0]["rid"]},
                                      {"kind", "MenuItem"},
                                      {"text", "Y"}})
                    .ok);
    EXPECT_EQ(fake_canvas->menu_bar()[0].text, "Y");
    atrium::WindowSettings toolbar;
    toolbar.label = "annotation-toolbar";
    harness_.open(toolbar);
    EXPECT_EQ(platform::fake::window("annotation-toolbar")->menu_bar()[0].text, "File");

    // Choosing on the canvas bar emits the id x of the window menu's item.
    fake_canvas->activate_menu_bar_item(fake_canvas->menu_bar()[0].id);
    EXPECT_EQ(chosen_, std::vector<Json>{"x"});
    // Making own the app menu answers the app menu it replaces.
    EXPECT_EQ(call("set_as_app_menu", own_menu).value["id"], "app");
}

TEST_F(MenuCommands, TheDefaultMenuIsAddressableAndItsItemsAct) {
    // create_default builds a menu of four submenus. Its reference is assembled by hand from the
    // returned rid.
    auto made = call("create_default");
    ASSERT_TRUE(made.ok);
    Json menu{{"rid", made.value["rid"]}, {"kind", "Menu"}};
    std::vector<std::string> titles;
    for (const auto& sub : call("items", menu).value) {
        EXPECT_EQ(sub["kind"], "Submenu");
        titles.push_back(call("text", sub).value);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window"}));
    auto file = call("items", menu).value[0];
    auto file_items = call("items", file).value;
    ASSERT_EQ(file_items.size(), 2u);
    EXPECT_EQ(call("text", file_items[1]).value, "Quit");

    // Without window, this applies to main here.
    ASSERT_TRUE(call("set_as_window_menu", menu).ok);
    const auto& bar = main_->menu_bar();
    ASSERT_EQ(bar.size(), 4u);
    EXPECT_EQ(bar[1].children.size(), 7u);
    EXPECT_EQ(bar[1].children[2].kind, MenuNode::Kind::Separator);
    EXPECT_EQ(bar[0].children[1].accelerator,
              (platform::Accelerator{true, false, false, false, "Q"}));
    // Default items act directly: Minimize minimizes main, and Quit requests exit with code 0.
    // Neither emits a menu event.
    main_->activate_menu_bar_item(bar[3].children[0].id);  // Window > Minimize
    EXPECT_TRUE(main_->state().minimized);
    main_->activate_menu_bar_item(bar[0].children[1].id);  // File > Quit
    EXPECT_TRUE(harness_.core().exit_requested());
    EXPECT_EQ(harness_.core().exit_code(), 0);
    EXPECT_TRUE(chosen_.empty());
}

TEST(MenuAccelerators, ParseModifiersAndOneKey) {
    using platform::Accelerator;
    // Modifier names match without regard to case and accept aliases such as CommandOrControl and
    // Option. Key names are normalised, so ArrowUp becomes Up and Esc becomes Escape. F24 is
    // accepted while F0 and F25 are not.
    const std::pair<const char*, Accelerator> good[] = {
        {"CmdOrCtrl+S", {true, false, false, false, "S"}},
        {"commandorcontrol+shift+s", {true, true, false, false, "S"}},
        {"Alt+F4", {false, false, true, false, "F4"}},
        {"Super+Space", {false, false, false, true, "Space"}},
        {"Ctrl+ArrowUp", {true, false, false, false, "Up"}},
        {"Shift+5", {false, true, false, false, "5"}},
        {"Ctrl+Plus", {true, false, false, false, "Plus"}},
        {"F24", {false, false, false, false, "F24"}},
        {"Option+Esc", {false, false, true, false, "Escape"}},
    };
    for (const auto& [text, expected] : good) {
        auto parsed = atrium::parse_accelerator(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, expected) << text;
    }
    // An empty text, a trailing or lone plus, an unknown modifier or key and a two-letter key all
    // fail, and the error quotes the text.
    for (const char* bad : {"", "Ctrl+", "Ctrl+F25", "F0", "Hyper+A", "Ctrl+AB", "+", "Ctrl++"})
        EXPECT_EQ(atrium::parse_accelerator(bad).error().text,
                  "invalid accelerator `" + std::string(bad) + "`");
}

}  // namespace
