// Page calls through the fake web view: routing, origins, the event group, and the async
// runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <stdexcept>
#include <thread>

#include "atrium/App.h"
#include "atrium/AppCore.h"
#include "atrium/Authority.h"
#include "atrium/JsonRead.h"
#include "atrium/Runtime.h"
#include "platform/PageCallLimits.h"
#include "platform/fake/FakeDesktop.h"

namespace {

using atrium::Json;
using namespace std::chrono_literals;
using platform::fake::FakeCall;

// Registered as "test", so pages reach it as "plugin:test|ping"; returning false for any other
// command leaves the call to end as "not found".
class PingPlugin final : public atrium::Plugin {
  public:
    std::string name() const override { return "test"; }
    bool handle_command(atrium::AppHandle&, std::string_view command,
                        atrium::Invoke& call) override {
        if (command != "ping") return false;
        call.responder.resolve("pong");
        return true;
    }
};

// Admits every call of a local page: these tests are about routing, not permissions.
struct AdmitLocalPages final : atrium::CommandAuthority {
    // Refuses remote pages for every command except kFetchChannelDataCommand. The error text
    // "Command X not allowed by ACL" is the one the remote-page test expects.
    atrium::Result<void> check(std::string_view command, std::string_view, std::string_view,
                               const atrium::CallOrigin& origin) const override {
        if (origin.kind == atrium::CallOrigin::Kind::Remote &&
            command != atrium::kFetchChannelDataCommand)
            return platform::fail("Command " + std::string(command) + " not allowed by ACL");
        return {};
    }
};

// Builds an app with PingPlugin and an invoke handler that records each command name it receives
// in seen_, then creates the windows "main" and "second" without running the loop. seen_ lets a
// test prove that a refused call never reached the handler. The dev URL is set so that origin
// tests can show it counts as local only in development mode.
class PageIpc : public ::testing::Test {
  protected:
    explicit PageIpc(bool dev_mode = false) {
        atrium::Builder builder;
        builder.plugin(std::make_unique<PingPlugin>());
        builder.dev_mode(dev_mode);
        // Each test command stresses a different path. throw raises inside the handler,
        // task-throws leaves the answer to a task that throws, kept-quiet claims the call and
        // never answers, where reports the caller, and echo and bytes return the JSON body or the
        // byte count.
        builder.invoke_handler([this](atrium::AppHandle& app, atrium::Invoke& call) {
            seen_.push_back(call.command);
            if (call.command == "throw") throw std::runtime_error("boom");
            if (call.command == "task-throws") {
                (void)app.runtime().spawn([responder = call.responder] {
                    if (!responder.answered()) throw std::runtime_error("the task failed");
                });
                return true;
            }
            if (call.command == "kept-quiet") return true;
            if (call.command == "where") {
                call.responder.resolve(Json{call.window_label, call.origin, call.page != nullptr});
                return true;
            }
            if (call.command == "echo") {
                call.responder.resolve(std::get<Json>(call.body));
                return true;
            }
            if (call.command == "bytes") {
                call.responder.resolve(std::get<std::vector<std::uint8_t>>(call.body).size());
                return true;
            }
            return false;
        });
        atrium::AppContext context;
        context.config.identifier = "test.ipc";
        context.command_authority = std::make_shared<AdmitLocalPages>();
        context.config.build.dev_url = *atrium::Url::parse("http://localhost:5173/");
        auto app = builder.build(std::move(context));
        EXPECT_TRUE(app) << app.error().text;
        // app_ is optional because the App only exists once build has succeeded.
        app_.emplace(std::move(*app));
        for (std::string label : {"main", "second"}) {
            atrium::WindowSettings settings;
            settings.label = label;
            EXPECT_TRUE(handle().create_window(settings));
        }
    }

    atrium::AppHandle& handle() { return app_->handle(); }
    static platform::fake::FakeWebWindow& window(const std::string& label) {
        return *platform::fake::window(label);
    }

    // The answer of a call from `label`'s page with a JSON body.
    static FakeCall::Answer call(const std::string& label, const std::string& command,
                                 const Json& body = Json::object()) {
        // Waits up to five seconds; a missing answer is reported by the EXPECT, and the fallback
        // Answer lets the test keep going instead of crashing.
        auto answer = window(label).call(command, body.dump())->wait(5s);
        EXPECT_TRUE(answer) << command;
        return answer.value_or(FakeCall::Answer{false, "no answer"});
    }

    std::optional<atrium::App> app_;
    std::vector<std::string> seen_;
};

// An error reaches the page as a JSON string, so the expected text is compared in its JSON-encoded
// form.
void expect_error(const FakeCall::Answer& answer, const std::string& text) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, Json(text).dump());
}

TEST_F(PageIpc, OwnCommandsReachTheHandlerWithTheCallingPage) {
    auto answer = call("main", "where");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, R"(["main","atrium://localhost",true])");
    auto bytes = window("main").call("bytes", std::vector<std::uint8_t>(5, 1))->wait(5s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->json, "5");
}

// "plugin:test|ping " keeps its trailing space as part of the command, hence the two spaces in the
// error. seen_ holding only "nope" shows that no plugin-prefixed name reaches the invoke handler.
TEST_F(PageIpc, DeclinedAndUnknownNamesAreNotFound) {
    expect_error(call("main", "nope"), "Command nope not found");
    expect_error(call("main", "plugin:test|ping "), "Command ping  not found");
    expect_error(call("main", "plugin:missing|x"), "Command x not found");
    expect_error(call("main", "plugin:test"), "Command plugin:test not found");
    EXPECT_EQ(call("main", "plugin:test|ping").json, R"("pong")");
    EXPECT_EQ(seen_, (std::vector<std::string>{"nope"}));
}

// A name with a NUL would run as the name cut there wherever it becomes a C string.
TEST_F(PageIpc, NamesThatAreNotPlainTextAreRefusedBeforeAnyHandler) {
    // The length 22 must be given explicitly, since building from a plain char pointer would stop
    // at the NUL: "plugin:test|ping" is 16, the NUL is 1 and "/../x" is 5. The newline and DEL
    // cases refuse control characters too.
    for (const std::string& name : {std::string("plugin:test|ping\0/../x", 22),
                                    std::string("nope\n"), std::string("where\x7f")})
        expect_error(call("main", name), platform::kCommandNameNotPlainText);
    EXPECT_EQ(seen_, std::vector<std::string>{});
}

// Unparsable JSON and an exception escaping the handler both become error answers with the command
// name in the text.
TEST_F(PageIpc, BadBodiesAndThrowingHandlersAnswerErrors) {
    auto answer = window("main").call("where", std::string("{"))->wait(5s);
    ASSERT_TRUE(answer);
    expect_error(*answer, "command where has a body that is not JSON");
    expect_error(call("main", "throw"), "command throw failed: boom");
}

// kLongest is 33554432. A body of exactly that length, 33554431 spaces plus "1", is accepted and
// echoes 1. One more character is refused, and the echo count of 1 shows the refused call never
// reached the handler. Byte bodies follow the same limit.
TEST_F(PageIpc, ABodyLongerThanThirtyTwoMebibytesIsRefusedUnread) {
    constexpr std::size_t kLongest = 32 * 1024 * 1024;
    // White space is JSON: only the length decides.
    auto longest = window("main").call("echo", std::string(kLongest - 1, ' ') + "1")->wait(30s);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->json, "1");
    auto longer = window("main").call("echo", std::string(kLongest, ' ') + "1")->wait(30s);
    ASSERT_TRUE(longer);
    expect_error(*longer, "command echo has a body that is longer than 33554432 bytes");
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "echo"), 1);
    // Raw bytes alike.
    auto bytes = window("main").call("bytes", std::vector<std::uint8_t>(kLongest))->wait(30s);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->json, "33554432");
    bytes = window("main").call("bytes", std::vector<std::uint8_t>(kLongest + 1))->wait(30s);
    ASSERT_TRUE(bytes);
    expect_error(*bytes, "command bytes has a body that is longer than 33554432 bytes");
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "bytes"), 1);
}

// Each body is about one mebibyte of one repeated value. Zeros pass and are echoed back, while the
// empty-container and empty-string bodies are refused with the limit most_held gives for the
// body's size. The echo count of 2 covers the zeros and the short mixed body.
TEST_F(PageIpc, ABodyWhoseValuesWouldTakeFarMoreMemoryThanItsTextIsRefusedUnread) {
    // A megabyte of one short value over and over: numbers take 8 bytes held for each byte of
    // text; empty objects, arrays and texts two to three times that.
    const auto repeated = [](const std::string& value) {
        std::string text = "[" + value;
        while (text.size() < (1u << 20)) text += "," + value;
        return text + "]";
    };
    for (const char* value : {"0", "{}", "[]", "\"\""}) {
        SCOPED_TRACE(value);
        const auto body = repeated(value);
        auto answer = window("main").call("echo", body)->wait(30s);
        ASSERT_TRUE(answer);
        if (value[0] == '0')
            EXPECT_EQ(answer->json, body);
        else
            expect_error(*answer,
                         "command echo has a body that is made of values that would take "
                         "more than " +
                             std::to_string(atrium::json_read::most_held(body.size())) + " bytes");
    }
    EXPECT_EQ(call("main", "echo", Json::parse("[{},[],\"\"]")).json, R"([{},[],""])")
        << "a short body is never refused for its shape";
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "echo"), 2);
}

// run blocks, so it gets its own thread, and the test polls loop_running for up to ten seconds
// before making any page call.
TEST_F(PageIpc, ALongBodyIsReadBesideTheMainLoopAndTheWindowsCallsKeepTheirOrder) {
    std::thread loop([this] { (void)app_->run(); });
    // The fake loop counts this thread as its own, so the calls below are made here: the loop
    // must be running by then, as it is for every page call of the client.
    const auto core = handle().core();
    for (const auto limit = std::chrono::steady_clock::now() + 10s;
         !core->loop_running.load() && std::chrono::steady_clock::now() < limit;)
        std::this_thread::yield();
    EXPECT_TRUE(core->loop_running.load());
    // About one mebibyte of zeros, so this echo counts as the long body that is read beside the
    // main loop.
    std::string numbers = "[0";
    while (numbers.size() < (1u << 20)) numbers += ",0";
    numbers += "]";
    std::vector<int> answered_at_once;
    // All four calls are made in one main-thread task, and answer counts are sampled before the
    // task ends. Only the other window's where is answered at once; main's bytes and where wait
    // behind its long echo.
    auto calls = handle().run_on_main_and_wait([&] {
        std::vector calls{window("main").call("echo", numbers),
                          window("main").call("bytes", std::vector<std::uint8_t>(3)),
                          window("main").call("where", std::string("{}")),
                          window("second").call("where", std::string("{}"))};
        // The long body's reading can end only after this task: its answer comes through the
        // main loop.
        for (auto& call : calls) answered_at_once.push_back(call->answer_count());
        return calls;
    });
    EXPECT_EQ(answered_at_once, (std::vector{0, 0, 0, 1}))
        << "another window's call waits for none";
    for (auto& pending : calls) EXPECT_TRUE(pending->wait(30s));
    handle().exit(0);
    loop.join();
    EXPECT_EQ(calls[0]->wait(0ms).value_or(FakeCall::Answer{}).json, numbers);
    EXPECT_EQ(calls[1]->wait(0ms).value_or(FakeCall::Answer{}).json, "3");
    // The second window's where reaches the handler first, and the main window's calls keep their
    // sending order after it.
    EXPECT_EQ(seen_, (std::vector<std::string>{"where", "echo", "bytes", "where"}));
}

// Bodies of 63 and 64 levels echo back unchanged, while 65 and 200000 levels are refused with the
// same message; the echo count of 2 shows the deep ones never reached the handler.
TEST_F(PageIpc, ABodyNestedDeeperThanSixtyFourLevelsIsRefusedBeforeAnyCommandSeesIt) {
    for (std::size_t levels : {63, 64, 65, 200'000}) {
        SCOPED_TRACE(levels);
        const auto body = std::string(levels, '[') + std::string(levels, ']');
        auto answer = window("main").call("echo", body)->wait(5s);
        ASSERT_TRUE(answer);
        if (levels <= 64)
            EXPECT_EQ(answer->json, body);
        else
            expect_error(*answer, "command echo has a body that is nested deeper than 64 levels");
    }
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "echo"), 2);
}

// Whether the task throws or the responder is dropped unanswered, the page gets
// kUnansweredCallText exactly once. The short sleep gives a late second answer time to show up in
// answer_count.
TEST_F(PageIpc, ACallIsAnsweredOnceEvenWhenItsTaskThrowsOrItsResponderIsDropped) {
    for (std::string command : {"task-throws", "kept-quiet"}) {
        SCOPED_TRACE(command);
        auto pending = window("main").call(command, std::string("{}"));
        auto answer = pending->wait(5s);
        ASSERT_TRUE(answer) << "the page's promise stays pending";
        expect_error(*answer, atrium::kUnansweredCallText);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(pending->answer_count(), 1);
    }
}

// Once the window opens a remote document, every call is judged again. A body that is not JSON
// gets the ACL error rather than the parse error, so the origin is checked before the body is
// read. Event commands are refused too, and seen_ stays empty.
TEST_F(PageIpc, RemotePagesAreRefusedBeforeTheHandler) {
    // The window's application page was admitted just before: its judgement is not reused.
    EXPECT_EQ(call("main", "plugin:test|ping").json, R"("pong")");
    window("main").open_document("https://example.org/page");
    expect_error(call("main", "where"), "Command where not allowed by ACL");
    auto unread = window("main").call("where", std::string("{"))->wait(5s);
    ASSERT_TRUE(unread);
    expect_error(*unread, "Command where not allowed by ACL");  // refused before its body is read
    expect_error(call("main", "plugin:event|emit", {{"event", "x"}}),
                 "Command plugin:event|emit not allowed by ACL");
    EXPECT_TRUE(seen_.empty());
    window("main").open_document("atrium://localhost/index.html");
    EXPECT_EQ(call("main", "plugin:test|ping").json, R"("pong")") << "back on the application page";
}

TEST_F(PageIpc, OriginIsLocalOnlyWhenDocumentAndViewAgree) {
    const auto& core = *handle().core();
    struct Case {
        std::string document, view;
        bool local;
    };
    for (const auto& c :
         std::vector<Case>{{"atrium://localhost/a", "atrium://localhost/b#x", true},
                           {"atrium://localhost/", "https://example.org/", false},
                           {"https://example.org/", "atrium://localhost/", false},
                           {"atrium://localhost.evil/", "atrium://localhost.evil/", false},
                           {"http://localhost:5173/", "http://localhost:5173/", false},
                           {"not a url", "not a url", false}}) {
        EXPECT_EQ(core.classify_origin(c.document, c.view).kind == atrium::CallOrigin::Kind::Local,
                  c.local)
            << c.document << " in " << c.view;
    }
}

// The same fixture with development mode switched on.
class DevPageIpc : public PageIpc {
  protected:
    DevPageIpc() : PageIpc(true) {}
};

// Only the configured dev origin, port 5173, becomes local; another port on the same host stays
// remote.
TEST_F(DevPageIpc, TheDevelopmentOriginIsLocalInDevelopmentMode) {
    const auto& core = *handle().core();
    EXPECT_EQ(core.classify_origin("http://localhost:5173/x", "http://localhost:5173/").kind,
              atrium::CallOrigin::Kind::Local);
    EXPECT_EQ(core.classify_origin("http://localhost:5174/", "http://localhost:5174/").kind,
              atrium::CallOrigin::Kind::Remote);
}

// ---- Events ----------------------------------------------------------------------------------

Json text_of(const platform::fake::FakePage::Message& m) {
    // Page messages are JSON text; parsing them lets the tests compare values rather than exact
    // spacing.
    return Json::parse(m.text());
}

// listen answers a listener id, and a native emit sends each listening page one message listing
// its [handler, id] pairs. "second" also listens to another event but gets only the emitted one.
TEST_F(PageIpc, NativeEmitReachesEveryListeningPage) {
    auto id_main =
        call("main", "plugin:event|listen", {{"event", "tray://toggle-mute"}, {"handler", 5}});
    auto id_second =
        call("second", "plugin:event|listen", {{"event", "tray://toggle-mute"}, {"handler", 9}});
    ASSERT_TRUE(id_main.ok && id_second.ok);
    call("second", "plugin:event|listen", {{"event", "tray://open-settings"}, {"handler", 10}});
    ASSERT_TRUE(handle().emit("tray://toggle-mute", nullptr));

    auto main_messages = window("main").page()->messages();
    ASSERT_EQ(main_messages.size(), 1u);
    EXPECT_EQ(
        text_of(main_messages[0]),
        Json::parse(
            R"({"kind":"event","event":"tray://toggle-mute","payload":null,"listeners":[[5,)" +
            id_main.json + "]]}"));
    auto second_messages = window("second").page()->messages();
    ASSERT_EQ(second_messages.size(), 1u) << "only the listened event";
    EXPECT_EQ(text_of(second_messages[0])["listeners"],
              Json::parse("[[9," + id_second.json + "]]"));
}

// Fifty page emits alternate true and false. The listening page must get all 50, and the native
// listener must get each payload as JSON text in sending order, on a thread other than the test's
// own.
TEST_F(PageIpc, PageEmitReachesPagesAndNativeListenersOnAWorkerInOrder) {
    std::mutex mutex;
    std::condition_variable heard;
    std::vector<std::string> payloads;
    std::vector<std::thread::id> threads;
    handle().listen("desktop://set-close-to-tray", [&](const atrium::Event& e) {
        std::lock_guard guard(mutex);
        payloads.push_back(e.payload);
        threads.push_back(std::this_thread::get_id());
        heard.notify_all();
    });
    call("second", "plugin:event|listen",
         {{"event", "desktop://set-close-to-tray"}, {"handler", 1}});
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(call("main", "plugin:event|emit",
                         {{"event", "desktop://set-close-to-tray"}, {"payload", i % 2 == 0}})
                        .ok);
    EXPECT_EQ(window("second").page()->wait_for_messages(50, 5s), 50u);
    std::unique_lock lock(mutex);
    heard.wait_for(lock, 10s, [&] { return payloads.size() >= 50; });
    ASSERT_EQ(payloads.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(payloads[i], i % 2 == 0 ? "true" : "false") << i;
    for (auto id : threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "native listeners run on a runtime worker";
}

// The target may be given as a plain label or as an object with kind and label; both reach only
// "second", even though "main" listens too.
TEST_F(PageIpc, EmitToReachesOnlyTheTargetWindow) {
    call("main", "plugin:event|listen", {{"event", "annotation://stroke"}, {"handler", 1}});
    call("second", "plugin:event|listen", {{"event", "annotation://stroke"}, {"handler", 2}});
    EXPECT_TRUE(
        call("main", "plugin:event|emit_to",
             {{"target", "second"}, {"event", "annotation://stroke"}, {"payload", {{"x", 1}}}})
            .ok);
    EXPECT_TRUE(call("main", "plugin:event|emit_to",
                     {{"target", {{"kind", "WebviewWindow"}, {"label", "second"}}},
                      {"event", "annotation://stroke"}})
                    .ok);
    EXPECT_TRUE(window("main").page()->messages().empty());
    auto messages = window("second").page()->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(text_of(messages[0])["payload"], Json::parse(R"({"x":1})"));
}

// An unlisten from another page answers ok but leaves the listener in place; only the owning page
// can remove it.
TEST_F(PageIpc, UnlistenRemovesOnlyTheCallersListener) {
    auto id = call("main", "plugin:event|listen", {{"event", "a"}, {"handler", 1}});
    EXPECT_TRUE(
        call("second", "plugin:event|unlisten", {{"event", "a"}, {"eventId", Json::parse(id.json)}})
            .ok);
    ASSERT_TRUE(handle().emit("a", 1));
    EXPECT_EQ(window("main").page()->messages().size(), 1u) << "another page cannot remove it";
    EXPECT_TRUE(
        call("main", "plugin:event|unlisten", {{"event", "a"}, {"eventId", Json::parse(id.json)}})
            .ok);
    ASSERT_TRUE(handle().emit("a", 2));
    EXPECT_EQ(window("main").page()->messages().size(), 1u);
}

// Opening another document drops the old page's listeners, and the new page gets nothing because
// it never listened.
TEST_F(PageIpc, ListenersOfADocumentThatIsGoneAreForgotten) {
    call("main", "plugin:event|listen", {{"event", "a"}, {"handler", 1}});
    auto old_page = window("main").page();
    window("main").open_document("atrium://localhost/other");
    ASSERT_TRUE(handle().emit("a", nullptr));
    EXPECT_TRUE(old_page->messages().empty());
    EXPECT_TRUE(window("main").page()->messages().empty());
}

// Argument errors name both the argument and the command; an unknown event command gets the same
// "not found" text as any other command.
TEST_F(PageIpc, EventArgumentsAreChecked) {
    expect_error(call("main", "plugin:event|listen", {{"event", "bad name"}, {"handler", 1}}),
                 "invalid args `event` for command `listen`: event names must include only "
                 "alphanumeric characters, "
                 "`-`, `/`, `:` and `_`");
    expect_error(
        call("main", "plugin:event|listen", {{"event", "ok"}}),
        "invalid args `handler` for command `listen`: command listen missing required key handler");
    expect_error(
        call("main", "plugin:event|emit", {{"payload", 1}}),
        "invalid args `event` for command `emit`: command emit missing required key event");
    expect_error(call("main", "plugin:event|nope"), "Command nope not found");
}

// ---- Runtime ---------------------------------------------------------------------------------

TEST(Runtime, AnswersValuesAndDescribesAbnormalEnds) {
    // join gives a Result: the task's value, or an error text built from the task's id. A thrown
    // value that is not a std::exception gives only "panicked".
    atrium::Runtime runtime;
    EXPECT_EQ(*runtime.spawn([] { return 42; }).join(), 42);
    EXPECT_TRUE(runtime.spawn([] {}).join());

    auto threw_other = runtime.spawn_blocking([] { throw 5; });
    EXPECT_EQ(threw_other.join().error().text,
              "task " + std::to_string(threw_other.id()) + " panicked");

    // The message is quoted: backslash escapes for the quote, the backslash, \n, \r and \t,
    // \u{hex} for the other control characters; everything else as it is.
    struct Case {
        std::string message, quoted;
    };
    // Multibyte UTF-8 text is kept as it is, while DEL (0x7f) is escaped like the other control
    // characters.
    const Case cases[] = {
        {"disk full", R"("disk full")"},
        {"", R"("")"},
        {R"(say "no" \ then)", R"("say \"no\" \\ then")"},
        {"a\nb\r\tc", R"("a\nb\r\tc")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"диск полон ✓", R"("диск полон ✓")"},
    };
    for (const auto& c : cases) {
        auto threw = runtime.spawn([&]() -> int { throw std::runtime_error(c.message); });
        EXPECT_EQ(threw.join().error().text,
                  "task " + std::to_string(threw.id()) + " panicked with message " + c.quoted);
    }
}

TEST(Runtime, TasksThatNeverRanAreCancelled) {
    // With one worker held busy, the later tasks are still queued. The aborted one is cancelled,
    // the dropped one may or may not run before shutdown, and any spawn after shutdown is
    // cancelled at once.
    atrium::Runtime runtime(atrium::Runtime::Options{.workers = 1});
    std::latch started(1), release(1);
    auto busy = runtime.spawn([&] {
        started.count_down();
        release.wait();
    });
    started.wait();
    auto aborted = runtime.spawn([] { return 1; });
    auto dropped = runtime.spawn([] { return 2; });
    aborted.abort();
    EXPECT_EQ(aborted.join().error().text,
              "task " + std::to_string(aborted.id()) + " was cancelled");
    release.count_down();
    runtime.shutdown();
    EXPECT_TRUE(busy.join());
    auto second = dropped.join();  // it may have run between release and shutdown
    if (!second) {
        EXPECT_EQ(second.error().text, "task " + std::to_string(dropped.id()) + " was cancelled");
    }
    auto late = runtime.spawn([] { return 3; });
    EXPECT_EQ(late.join().error().text, "task " + std::to_string(late.id()) + " was cancelled");
}

TEST(Runtime, BlockingWorkRunsBesideBusyWorkers) {
    // Sixteen blocking tasks can pass a latch of sixteen only if all of them run at the same time,
    // so blocking work is not limited to the single worker. The outer task waits on a worker for
    // blocking work and still gets 7.
    atrium::Runtime runtime(atrium::Runtime::Options{.workers = 1});
    constexpr int kTasks = 16;
    std::latch all_running(kTasks);
    std::vector<atrium::JoinHandle<void>> handles;
    for (int i = 0; i < kTasks; ++i)
        handles.push_back(runtime.spawn_blocking([&] { all_running.arrive_and_wait(); }));
    for (auto& h : handles) ASSERT_TRUE(h.wait_for(5s)) << "blocking tasks run at the same time";
    // A worker task that waits for blocking work does not stop it.
    auto outer =
        runtime.spawn([&runtime] { return *runtime.spawn_blocking([] { return 7; }).join(); });
    EXPECT_EQ(*outer.join(), 7);
}

}  // namespace
