// Editing and removing instances, looking into them, and the user's switches.

#include <filesystem>
#include <fstream>

#include "manager/manager_fixture.h"

namespace velmora::manager::testing {
namespace {

namespace fs = std::filesystem;

// Records every target the manager asks to open, in call order, and always succeeds, so a test can
// compare the whole list of opened paths.
class RecordingOpener : public desktop::Opener {
 public:
  Status Open(const std::string& target) override {
    opened.push_back(target);
    return Ok();
  }
  std::vector<std::string> opened;
};

// Keeps each terminal request whole, so a test can check the instance id, name and data root the
// manager filled in.
class RecordingTerminal : public desktop::TerminalLauncher {
 public:
  Status Open(const desktop::TerminalRequest& r) override {
    requests.push_back(r);
    return Ok();
  }
  std::vector<desktop::TerminalRequest> requests;
};

// Stands in for the launch-at-login file. IsEnabled fails while location_known is false, which
// makes the manager fall back to its stored setting. A non-empty fail makes Enable and Disable
// return that text and leave enabled unchanged.
class FakeAutostart : public autostart::Autostart {
 public:
  Result<bool> IsEnabled() override {
    if (!location_known) return Fail(Error("$HOME is not defined"));
    return enabled;
  }
  Status Enable() override {
    if (!fail.empty()) return Fail(Error(fail));
    enabled = true;
    return Ok();
  }
  Status Disable() override {
    if (!fail.empty()) return Fail(Error(fail));
    enabled = false;
    return Ok();
  }
  bool enabled = false;
  bool location_known = true;
  std::string fail;
};

class EditLookTest : public ManagerTest {
 protected:
  // Builds a manager on the fixture's recording opener, terminal and autostart, then waits for its
  // background tasks. Start-up work has then finished before a test reads rows or counts adapter
  // calls.
  std::unique_ptr<Manager> BuildWithSeams() {
    Options o = MakeOptions();
    o.opener = opener_;
    o.terminal = terminal_;
    o.autostart = autostart_;
    auto m = New(std::move(o));
    EXPECT_TRUE(m) << (m ? "" : m.error().Text());
    (*m)->WaitForBackgroundTasks();
    return std::move(*m);
  }
  // The fakes are shared with the manager, so the test keeps its own handle to inspect or steer
  // them after BuildWithSeams.
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingTerminal> terminal_ = std::make_shared<RecordingTerminal>();
  std::shared_ptr<FakeAutostart> autostart_ = std::make_shared<FakeAutostart>();
};

// All cases edit the same row in order, so each failing case must leave the row as the previous
// success left it. The final case leaves the name "Other".
TEST_F(EditLookTest, UpdateInstanceRules) {
  auto other = Seed("Other", "redis", "stopped", 0, 31001);
  auto a = Seed("Orders", "postgresql", "stopped", 0, 31002);
  auto m = BuildWithSeams();
  // A port held by another row is refused with that row's name. The row's own port is always
  // accepted, so the name rules can be tested alone.
  struct Case {
    std::string name;
    int64_t port;
    std::string want_error;  // empty: succeeds
  } cases[] = {
      {"   ", 31002, "instance name cannot be empty"},
      {"bad\nname", 31002, "instance name must not contain line breaks or NUL characters"},
      {"Orders", 31001, "port 31001 is already assigned to \"Other\""},
      {"Orders", 80, "port 80 is out of valid range (1024\u201365535)"},
      {std::string(201, 'n'), 31002, "instance name must not be longer than 200 characters"},
      {"  Renamed  ", 31002, ""},  // own port: never refused
      {"Dev DB\n", 31002, ""},     // judged after trimming, as at creation
      {"Other", 31002, ""},        // names need not be unique
  };
  for (const auto& c : cases) {
    auto r = m->UpdateInstance(a.id, c.name, c.port);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), c.want_error);
    }
  }
  EXPECT_EQ(Get(*m, a.id).name, "Other");
  // Each successful update rewrites the engine configuration, and only a lower bound is checked
  // here.
  EXPECT_GE(pg_->Calls("WriteConfig"), 2);
  // An unknown id fails with the store's error behind the "instance not found: " prefix.
  auto missing = m->UpdateInstance("no-such-id", "x", 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "instance not found: sql: no rows in result set");
  (void)other;
}

// The port stays while a server of the instance lives, whatever the status;
// a program that merely answers on the port holds nothing.
TEST_F(EditLookTest, PortIsLockedWhileOurServerLives) {
  // Rows stored behind the running manager's back: the start-up repair
  // would end the server behind the row in "error".
  auto m = BuildWithSeams();
  // These rows are seeded after the manager started, so no start-up repair touches them. Running
  // and Errored hold live pids from OurServer, which lock the port whatever their status.
  auto running = Seed("Running", "postgresql", "running", OurServer(), 31010);
  auto errored = Seed("Errored", "mysql", "error", OurServer(), 31012);
  auto answering = Seed("Answering", "redis", "stopped", 0, 31011);
  // The stored pid is this test process: alive, but not one of our engine servers, so it locks
  // nothing.
  auto foreign = Seed("Foreign", "mariadb", "error", ::getpid(), 31013);
  auto foreign_error = Seed("ForeignOnPort", "postgresql", "error", 0, 31014);
  // Every adapter's probe answers: somebody listens on every port.
  for (auto& r : {pg_, redis_, mysql_, mariadb_}) r->SetRunning(true);
  const std::string locked = "cannot change port while database is running; please stop it first";
  for (const auto& inst : {running, errored}) {
    // The new port keeps the last two digits, e.g. 31010 becomes 32010, so each row gets a
    // distinct port in range.
    auto r = m->UpdateInstance(inst.id, inst.name, 32000 + inst.port % 100);
    ASSERT_FALSE(r.has_value()) << inst.name;
    EXPECT_EQ(r.error().Text(), locked) << inst.name;
    EXPECT_EQ(Get(*m, inst.id).port, inst.port);
    // The name alone may still change.
    EXPECT_TRUE(m->UpdateInstance(inst.id, "New " + inst.name, inst.port).has_value());
  }
  // Neither a stored pid that is not one of our engine servers nor an answer
  // on the port locks it.
  for (const auto& inst : {answering, foreign, foreign_error}) {
    EXPECT_TRUE(m->UpdateInstance(inst.id, inst.name, 32000 + inst.port % 100).has_value())
        << inst.name;
    EXPECT_EQ(Get(*m, inst.id).port, 32000 + inst.port % 100);
  }
}

// The stop callback clears the probe's running answer, as a real stop would. On success the fake
// Stop also kills the stored pid, which is why the server is no longer alive afterwards.
TEST_F(EditLookTest, DeleteStopsFirstAndKeepsTheEngineFolder) {
  const std::int64_t server = OurServer();
  auto inst = Seed("Orders", "postgresql", "running", server);
  fs::create_directories(inst.data_dir);
  // The data folder is given content, so its removal covers a non-empty instance folder while the
  // engine's bin folder must survive.
  std::ofstream(inst.data_dir + "/PG_VERSION") << "15\n";
  fs::path engine = paths::EnginePath("postgresql", "1.0");
  fs::create_directories(engine / "bin");
  pg_->SetRunning(true);
  pg_->SetStopFn([this](const domain::Instance&) {
    pg_->SetRunning(false);
    return Ok();
  });
  auto m = BuildWithSeams();
  ASSERT_TRUE(m->DeleteInstance(inst.id).has_value());
  EXPECT_EQ(pg_->Calls("Stop"), 1);
  EXPECT_FALSE(Alive(static_cast<pid_t>(server)));
  EXPECT_FALSE(fs::exists(paths::InstancePath(inst.id)));
  EXPECT_TRUE(fs::exists(engine / "bin"));
  auto gone = m->GetInstance(inst.id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "sql: no rows in result set");
  // Exactly two status events are rendered, "stopping" then "stopped", and none after the row is
  // gone.
  EXPECT_EQ(Rendered(),
            (std::vector<std::string>{"instance:status [\"" + inst.id + "\",\"stopping\"]",
                                      "instance:status [\"" + inst.id + "\",\"stopped\"]"}));
}

// A stored id that names no folder of its own under instances/ is refused
// before its server is stopped.
TEST_F(EditLookTest, DeleteRefusesAnIdWithoutAFolderOfItsOwnBeforeStopping) {
  // Every probe answers running, so a stop would be attempted if the folder check came after it.
  pg_->SetRunning(true);
  // Each id resolves to the instances root or above it. The delete must fail with the refusal
  // prefix, call no Stop, keep the row and keep the instances root.
  for (const std::string id : {"..", ".", "a/..", "../instances"}) {
    Seed("Odd", "postgresql", "running", 0, 0, id);
    // Each id is seeded and then gets a freshly built manager.
    auto m = BuildWithSeams();
    auto r = m->DeleteInstance(id);
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_TRUE(r.error().Text().starts_with("remove data directory: refusing to remove "))
        << r.error().Text();
    EXPECT_EQ(pg_->Calls("Stop"), 0) << id;
    EXPECT_TRUE(m->GetInstance(id).has_value()) << id;
    EXPECT_TRUE(fs::exists(paths::InstancesRoot())) << id;
  }
}

// The "nosuch" engine has no adapter, so the stop cannot happen. The status is written after
// start-up, so the manager finds it "running" only at delete time.
TEST_F(EditLookTest, FailedStopKeepsEverything) {
  auto inst = Seed("Orders", "nosuch", "stopped");
  fs::create_directories(inst.data_dir);
  auto m = BuildWithSeams();
  // Left "running" by another session, with an engine this one cannot stop.
  WriteStatus(inst.id, "running", 0);
  // A failed stop aborts the delete: the data folder and the row both remain.
  auto r = m->DeleteInstance(inst.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("stop before delete: ")) << r.error().Text();
  EXPECT_TRUE(fs::exists(inst.data_dir));
  EXPECT_TRUE(m->GetInstance(inst.id).has_value());
}

// These rows store no pid. Even though every probe answers on their ports, deleting them calls
// Stop on no adapter.
TEST_F(EditLookTest, DeletingNeverStopsWhatAnswersOnItsPort) {
  auto idle = Seed("Idle", "redis", "stopped");
  auto failed = Seed("Failed", "postgresql", "error", 0);
  for (auto& r : {pg_, redis_}) r->SetRunning(true);  // somebody else's servers on those ports
  auto m = BuildWithSeams();
  for (const auto& inst : {idle, failed}) {
    ASSERT_TRUE(m->DeleteInstance(inst.id).has_value()) << inst.name;
    EXPECT_FALSE(m->GetInstance(inst.id).has_value());
  }
  EXPECT_EQ(redis_->Calls("Stop") + pg_->Calls("Stop"), 0);
  auto inst = idle;
  // A second delete of the same id reports the bare store error, unlike UpdateInstance, which adds
  // "instance not found: ".
  auto missing = m->DeleteInstance(inst.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "sql: no rows in result set");
}

TEST_F(EditLookTest, LogsDataFolderAndTerminal) {
  auto inst = Seed("Orders", "postgresql", "stopped");
  auto m = BuildWithSeams();
  // Without a log folder, GetLogs returns the notice text as a success value, not as an error.
  EXPECT_EQ(m->GetLogs(inst.id, 200).value(), "No logs recorded yet.");
  fs::create_directories(inst.log_dir);
  std::ofstream(inst.log_dir + "/server.log") << "one\ntwo\nthree\n";
  // A count of 2 over "one\ntwo\nthree\n" gives "three\n": the empty piece after the last newline
  // counts as one of the two.
  EXPECT_EQ(m->GetLogs(inst.id, 2).value(), "three\n");
  EXPECT_EQ(m->GetLogs("nope", 2).error().Text(), "sql: no rows in result set");

  // Before the data folder exists, the instance folder is opened; once it exists, the data folder
  // itself is opened.
  ASSERT_TRUE(m->OpenDataDir(inst.id).has_value());
  fs::create_directories(inst.data_dir);
  ASSERT_TRUE(m->OpenDataDir(inst.id).has_value());
  EXPECT_EQ(opener_->opened,
            (std::vector<std::string>{paths::InstancePath(inst.id), inst.data_dir}));

  // With binaries missing, the error names the instance and its version, and the terminal launcher
  // is never called.
  pg_->SetInstalled(false);
  auto missing = m->OpenTerminal(inst.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "binaries not found for Orders v1.0 (please download or start the instance first)");
  EXPECT_TRUE(terminal_->requests.empty());
  pg_->SetInstalled(true);
  ASSERT_TRUE(m->OpenTerminal(inst.id).has_value());
  ASSERT_EQ(terminal_->requests.size(), 1u);
  EXPECT_EQ(terminal_->requests[0].instance_id, inst.id);
  EXPECT_EQ(terminal_->requests[0].instance_name, "Orders");
  EXPECT_EQ(terminal_->requests[0].data_root, paths::AppDataRoot());
  EXPECT_EQ(m->OpenTerminal("nope").error().Text(),
            "instance not found: sql: no rows in result set");
}

TEST_F(EditLookTest, UnknownEngineHasNoTerminal) {
  auto inst = Seed("Odd", "sqlite", "stopped");
  auto m = BuildWithSeams();
  // An engine with no adapter fails at adapter lookup, before any binaries are checked.
  EXPECT_EQ(m->OpenTerminal(inst.id).error().Text(), "engine adapter sqlite not supported");
}

TEST_F(EditLookTest, SwitchesFollowTheirReadingRules) {
  auto m = BuildWithSeams();
  // Defaults with nothing stored: the menu bar switch on, the tray hint unseen, launch at login
  // off.
  EXPECT_TRUE(m->GetOpenInMenuBar());
  EXPECT_FALSE(m->HasShownTrayHint());
  EXPECT_FALSE(m->GetLaunchOnLogin());
  struct Case {
    std::string stored;
    bool want;
  } cases[] = {{"true", true},  {"false", false}, {"True", false},
               {"TRUE", false}, {"1", false},     {" true", false}};
  {
    // A second store connection writes the setting behind the manager's back. Each Get must
    // therefore read the stored value, not a cached one.
    auto st = store::Open(paths::AppDataRoot());
    ASSERT_TRUE(st.has_value());
    for (const auto& c : cases) {
      ASSERT_TRUE((*st)->SetSetting("open_in_menu_bar", c.stored).has_value());
      EXPECT_EQ(m->GetOpenInMenuBar(), c.want) << c.stored;
    }
    (void)(*st)->Close();
  }
  ASSERT_TRUE(m->SetShownTrayHint(true).has_value());
  EXPECT_TRUE(m->HasShownTrayHint());

  // Launch at login: the file is the answer; the stored value only stands in
  // when its location is unknown.
  ASSERT_TRUE(m->SetLaunchOnLogin(true).has_value());
  EXPECT_TRUE(m->GetLaunchOnLogin());
  // The file is the answer whenever its location is known, so removing it by hand turns the switch
  // off even though the stored value is "true".
  autostart_->enabled = false;  // the file was removed by hand
  EXPECT_FALSE(m->GetLaunchOnLogin());
  autostart_->location_known = false;
  // With the location unknown, IsEnabled fails and the stored value from SetLaunchOnLogin(true) is
  // read instead.
  EXPECT_TRUE(m->GetLaunchOnLogin());  // stored "true"
  autostart_->location_known = true;
  autostart_->fail = "create LaunchAgents directory: mkdir /x: permission denied";
  // A failing Disable is reported with the "configure autostart: " prefix ahead of the autostart
  // error's text.
  auto failed = m->SetLaunchOnLogin(false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(),
            "configure autostart: create LaunchAgents directory: mkdir /x: permission denied");
  autostart_->location_known = false;
  // The stored setting was not changed by the failed call, so the fallback still reads "true".
  EXPECT_TRUE(m->GetLaunchOnLogin());  // the stored value was left as it was
}

}  // namespace
}  // namespace velmora::manager::testing
