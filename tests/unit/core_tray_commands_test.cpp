/*
 * Checks the `plugin:tray` commands. The helpers create image and menu resources through the image
 * and menu plugins and pass their resource ids in the tray options. `platform::fake::tray(id)`
 * then shows what the desktop side received: the options, visibility, temp directory and item
 * choices. SetUp listens for the menu event, so each item a fake tray chooses lands in chosen_ as
 * its parsed payload.
 */
#include <gtest/gtest.h>

#include "atrium/CoreGroups.h"
#include "platform/fake/FakeTray.h"
#include "support/CoreCommandHarness.h"

namespace {

using atrium::Json;
using Bytes = std::vector<std::uint8_t>;

class TrayCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The listener is registered before any tray exists, so every later choice is seen. Each
        // payload is parsed as JSON, so entries are item ids such as "open".
        harness_.app().listen(std::string(atrium::kMenuEvent), [this](const atrium::Event& e) {
            chosen_.push_back(Json::parse(e.payload));
        });
    }

    testing_support::Answer call(std::string_view command, Json body = Json::object()) {
        return harness_.call("plugin:tray|" + std::string(command), std::move(body));
    }
    // A failure is recorded with the command name and its error text, but the answer is still
    // returned so the test can go on.
    testing_support::Answer call_ok(std::string_view command, Json body) {
        auto answer = call(command, std::move(body));
        EXPECT_TRUE(answer.ok) << command << ": " << answer.value;
        return answer;
    }
    // A 1x1 image of one colour, as a resource id.
    Json image(std::uint8_t shade) {
        // One pixel needs exactly four RGBA bytes. image(9) gives {9,9,9,255}, the bytes the tests
        // later compare with icon_rgba.
        auto made =
            harness_.call("plugin:image|new",
                          Json{{"rgba", {shade, shade, shade, 255}}, {"width", 1}, {"height", 1}});
        EXPECT_TRUE(made.ok) << made.value;
        return made.value;
    }
    // Returns the {rid, kind} object that the tray options and set_menu take as a menu reference.
    Json menu_item(const std::string& kind, Json options) {
        auto made = harness_.call("plugin:menu|new", Json{{"kind", kind}, {"options", options}});
        EXPECT_TRUE(made.ok) << made.value;
        return Json{{"rid", made.value["rid"]}, {"kind", kind}};
    }
    // A menu of: "Open", a separator, the check item "Mute", a disabled "Later".
    Json page_menu() {
        // check_ is assigned inside the initializer list, so each call builds fresh resources and
        // keeps the new check item for later is_checked queries.
        return menu_item(
            "Menu",
            {{"items",
              {menu_item("MenuItem", {{"id", "open"}, {"text", "Open"}}),
               menu_item("Predefined", {{"item", "Separator"}}),
               check_ = menu_item("Check", {{"id", "mute"}, {"text", "Mute"}}),
               menu_item("MenuItem", {{"id", "later"}, {"text", "Later"}, {"enabled", false}})}}});
    }
    // Looks up the desktop-side record by tray id. The EXPECT records a failure, but it does not
    // stop the test.
    static platform::fake::FakeTray& fake(const std::string& id) {
        auto* tray = platform::fake::tray(id);
        EXPECT_NE(tray, nullptr) << id;
        return *tray;
    }

    testing_support::CoreCommandHarness harness_;
    // Holds the item ids in the order they were chosen.
    std::vector<Json> chosen_;
    Json check_;
};

TEST_F(TrayCommands, APageTrayIsBuiltFromItsOptionsAndFoundById) {
    auto made = call_ok("new", {{"options",
                                 {{"id", "page-tray"},
                                  {"icon", image(9)},
                                  {"tooltip", "Tip"},
                                  {"title", "Title"},
                                  {"menu", page_menu()},
                                  {"showMenuOnLeftClick", false}}}});
    EXPECT_EQ(made.value["id"], "page-tray");
    auto& tray = fake("page-tray");
    EXPECT_EQ(tray.options().icon_rgba, (Bytes{9, 9, 9, 255}));
    EXPECT_EQ(tray.options().tooltip, "Tip");
    EXPECT_EQ(tray.options().title, "Title");
    EXPECT_FALSE(tray.options().menu_on_left_click);
    // The separator counts as an entry, so four items give size 4, with the separator at index 1
    // and the disabled "Later" at index 3.
    ASSERT_EQ(tray.options().menu.size(), 4u);
    EXPECT_EQ(tray.options().menu[0].text, "Open");
    EXPECT_TRUE(tray.options().menu[1].separator);
    EXPECT_FALSE(tray.options().menu[3].enabled);

    // get_by_id answers the same resource id that new returned for this icon.
    EXPECT_EQ(call("get_by_id", {{"id", "page-tray"}}).value, made.value["rid"])
        << "one resource id per icon";
    // An unknown id answers a null value instead of an error message.
    EXPECT_EQ(call("get_by_id", {{"id", "nothing"}}).value, Json());
    EXPECT_EQ(call("new", {{"options", {{"id", "page-tray"}}}}).value,
              "a tray icon with id `page-tray` already exists");

    // Without options: a fresh id and the application's own icon.
    auto plain = call_ok("new", Json::object());
    // With no id given, the id generated in the answer is the only way to find the desktop record.
    auto& plain_tray = fake(plain.value["id"]);
    ASSERT_TRUE(harness_.app().default_window_icon());
    EXPECT_EQ(plain_tray.options().icon_rgba, harness_.app().default_window_icon()->rgba);
    EXPECT_TRUE(plain_tray.options().menu.empty());
}

// Index 0 is "Open", 1 the separator, 2 "Mute" and 3 the disabled "Later". Only 0 and 2 should
// emit, so chosen_ ends as {"open","mute"}.
TEST_F(TrayCommands, ChoosingAnItemEmitsTheMenuEventWithThePagesId) {
    call_ok("new", {{"options", {{"id", "t"}, {"menu", page_menu()}}}});
    auto& tray = fake("t");
    tray.choose_item(0);
    tray.choose_item(1);  // the separator
    tray.choose_item(2);
    tray.choose_item(3);  // disabled
    EXPECT_EQ(chosen_, (std::vector<Json>{"open", "mute"}));
    // check_ is the {rid, kind} object, used here directly as the request body.
    EXPECT_EQ(harness_.call("plugin:menu|is_checked", check_).value, true)
        << "a check item toggles when chosen";

    // A new menu replaces the old one and its choices.
    auto other =
        menu_item("Menu", {{"items", {menu_item("MenuItem", {{"id", "b"}, {"text", "B"}})}}});
    auto rid = call("get_by_id", {{"id", "t"}}).value;
    // The new menu replaces the old one entirely: index 0 now answers "b", not "open".
    call_ok("set_menu", {{"rid", rid}, {"menu", other}});
    ASSERT_EQ(tray.options().menu.size(), 1u);
    tray.choose_item(0);
    EXPECT_EQ(chosen_.back(), "b");
    // A null menu clears the tray's menu.
    call_ok("set_menu", {{"rid", rid}, {"menu", nullptr}});
    EXPECT_TRUE(tray.options().menu.empty());
}

TEST_F(TrayCommands, SettersChangeTheIconOnTheDesktop) {
    auto rid = call_ok("new", {{"options", {{"id", "t"}}}}).value["rid"];
    auto& tray = fake("t");
    call_ok("set_icon", {{"rid", rid}, {"icon", image(1)}});
    EXPECT_EQ(tray.options().icon_rgba, (Bytes{1, 1, 1, 255}));
    // Setting the template flag together with an icon replaces the pixels; setting the flag alone
    // below leaves the 2-shade pixels as they were.
    call_ok("set_icon_with_as_template", {{"rid", rid}, {"icon", image(2)}, {"asTemplate", true}});
    EXPECT_EQ(tray.options().icon_rgba, (Bytes{2, 2, 2, 255}));
    call_ok("set_icon_as_template", {{"rid", rid}, {"asTemplate", true}});
    EXPECT_EQ(tray.options().icon_rgba, (Bytes{2, 2, 2, 255}));
    call_ok("set_tooltip", {{"rid", rid}, {"tooltip", "Now"}});
    EXPECT_EQ(tray.options().tooltip, "Now");
    // A null tooltip removes it, giving nullopt rather than an empty string.
    call_ok("set_tooltip", {{"rid", rid}, {"tooltip", nullptr}});
    EXPECT_EQ(tray.options().tooltip, std::nullopt);
    call_ok("set_title", {{"rid", rid}, {"title", "T"}});
    EXPECT_EQ(tray.options().title, "T");
    call_ok("set_visible", {{"rid", rid}, {"visible", false}});
    EXPECT_FALSE(tray.visible());
    call_ok("set_show_menu_on_left_click", {{"rid", rid}, {"onLeft", false}});
    EXPECT_FALSE(tray.options().menu_on_left_click);
    call_ok("set_temp_dir_path", {{"rid", rid}, {"path", "/tmp/icons"}});
    EXPECT_EQ(tray.file_directory(), "/tmp/icons");
}

TEST_F(TrayCommands, BadArgumentsAreRefusedAndChangeNothing) {
    // The icon starts with tooltip "Tip", so after the failing calls the test can prove that none
    // of them changed it.
    auto rid = call_ok("new", {{"options", {{"id", "t"}, {"tooltip", "Tip"}}}}).value["rid"];
    auto image_rid = image(5);
    auto submenu = menu_item("Submenu", {{"id", "sub"}, {"text", "More"}});
    struct Case {
        std::string command;
        Json body;
        std::string error;
    };
    // The cases cover: a resource of the wrong kind, a negative rid that fails before the missing
    // tooltip is reported, wrong value types, a missing key, a relative temp directory, a non-menu
    // and a menu holding a submenu, a bad icon in new, and an unknown command.
    const Case cases[] = {
        {"set_tooltip",
         {{"rid", image_rid}, {"tooltip", "x"}},
         "resource id " + image_rid.dump() + " is not a tray icon"},
        {"set_tooltip",
         {{"rid", -1}},
         "invalid args `rid` for command `set_tooltip`: expected a non-negative integer"},
        {"set_tooltip",
         {{"rid", rid}, {"tooltip", 3}},
         "invalid args `tooltip` for command `set_tooltip`: expected a string"},
        {"set_icon",
         {{"rid", rid}, {"icon", rid}},
         "resource id " + rid.dump() + " is not an image"},
        {"set_visible",
         {{"rid", rid}},
         "invalid args `visible` for command `set_visible`: missing required key"},
        {"set_temp_dir_path",
         {{"rid", rid}, {"path", "relative/dir"}},
         "invalid args `path` for command `set_temp_dir_path`: expected an absolute path"},
        {"set_menu",
         {{"rid", rid}, {"menu", image_rid}},
         "invalid args `menu` for command `set_menu`: expected a menu"},
        {"set_menu",
         {{"rid", rid}, {"menu", menu_item("Menu", {{"items", {submenu}}})}},
         "a tray menu cannot hold the submenu `sub`"},
        {"new", {{"options", {{"id", "u"}, {"icon", 99999}}}}, "resource id 99999 is not an image"},
        {"new", {{"options", "t"}}, "invalid args `options` for command `new`: expected an object"},
        {"remove_by_id", {{"id", "nothing"}}, "tray icon `nothing` not found"},
        {"no_such_command", Json::object(), "Command no_such_command not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.body.dump());
        auto answer = call(c.command, c.body);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.error);
    }
    EXPECT_EQ(fake("t").options().tooltip, "Tip");
    // The "u" case had a valid new id but a bad icon, so the whole creation fails and no tray
    // appears.
    EXPECT_EQ(platform::fake::tray("u"), nullptr);
}

// Covers removal: the id disappears and its old resource id gets a distinct "was removed" error.
TEST_F(TrayCommands, ARemovedIconLeavesTheDesktopAndItsIdFails) {
    auto rid = call_ok("new", {{"options", {{"id", "t"}}}}).value["rid"];
    call_ok("remove_by_id", {{"id", "t"}});
    EXPECT_EQ(platform::fake::tray("t"), nullptr);
    EXPECT_EQ(call("get_by_id", {{"id", "t"}}).value, Json());
    EXPECT_EQ(call("set_title", {{"rid", rid}, {"title", "x"}}).value,
              "the tray icon of resource id " + rid.dump() + " was removed");
    // A second removal fails, because the first one also released the id.
    EXPECT_EQ(call("remove_by_id", {{"id", "t"}}).value, "tray icon `t` not found");

    // The id is free again, and the new icon gets a new resource id.
    auto again = call_ok("new", {{"options", {{"id", "t"}}}}).value["rid"];
    // Reusing the id after removal must still give a new resource id, so the stale rid can never
    // reach the new icon.
    EXPECT_NE(again, rid);
    EXPECT_NE(platform::fake::tray("t"), nullptr);
}

}  // namespace
