// zrl-dashboard as a program: its printed lines, its exit statuses, its
// event streams, and what it does when the machine fails it (the end-to-end
// tests drive it with the plug-in in zrl-sim, and kill it and start it
// again).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "Tools/ZRLCertificates/ZRLCertificateMaker.h"
#include "tests/Dashboard/DashboardTestSupport.h"

namespace {

// Pushes {"n": n} and answers the count of streams it was handed to.
int push(const DashboardProcess& dashboard, const std::string& appId, int n) {
  const auto answer =
      dashboardAPI(dashboard, "POST", "/api/previews?appId=" + appId, json{{"n", n}}.dump());
  if (answer.status != 200) return -1;
  return json::parse(answer.body)["delivered"].get<int>();
}

TEST(ZRLDashboardProgram, AnswersHelpAndRefusesWrongCommandLines) {
  ChildProcess help({ZRL_DASHBOARD_PATH, "--help"});
  EXPECT_EQ(help.readLine(), "usage: zrl-dashboard [--port N] [--data DIR] [--database URL]");
  EXPECT_EQ(help.wait(), 0);
  expectRefused({ZRL_DASHBOARD_PATH}, {{{"--port", "70000"}, "--port"},
                                       {{"--port"}, "--port"},
                                       {{"--bogus"}, "--bogus"},
                                       {{"--port", "8x"}, "8x"},
                                       {{"--max-connections", "0"}, "--max-connections"},
                                       {{"--max-connections", "x"}, "--max-connections"},
                                       {{"--database", "dashboard.sqlite"}, "dashboard.sqlite"},
                                       {{"--listen", "localhost"}, "localhost"},
                                       {{"--public-name", "a.example:8443"}, "a.example:8443"},
                                       {{"--database", "postgresql://u:pw@h/d?x=1"}, "u:***@h"}});
  TemporaryDirectory folder;
  const std::string file = folder.path() + "/file";
  { std::ofstream(file) << "x"; }
  ChildProcess blocked({ZRL_DASHBOARD_PATH, "--port", "0", "--data", file + "/data"});
  EXPECT_EQ(blocked.wait(), 1);
  EXPECT_NE(blocked.errorOutput().find(file), std::string::npos) << blocked.errorOutput();
  // A database server that cannot be reached is named, without the password.
  ChildProcess unreachable({ZRL_DASHBOARD_PATH, "--port", "0", "--data", folder.path(),
                            "--database", "postgresql://u:pw@127.0.0.1:1/d"});
  EXPECT_EQ(unreachable.wait(), 1);
  EXPECT_NE(unreachable.errorOutput().find("postgresql://u:***@127.0.0.1:1/d: "), std::string::npos)
      << unreachable.errorOutput();
}

// Where it serves, and what it does when its database cannot be written;
// Ctrl-C ends its streams cleanly. (The router's tests check what a stream
// gets.)
TEST(ZRLDashboardProgram, RefusesWritesWhileTheDatabaseCannotBeWrittenAndServesOn) {
  TemporaryDirectory folder;
  const std::string database = folder.path() + "/dashboard.sqlite";
  DashboardProcess dashboard(ZRL_DASHBOARD_PATH, folder.path());
  ASSERT_TRUE(dashboard.ready()) << dashboard.errors();
  EXPECT_EQ(dashboard.lines()[0], "ca: " + folder.path() + "/ca.pem");
  EXPECT_EQ(dashboard.lines()[1], "listening: " + dashboard.origin());
  RawTLSClient stream(std::stoi(dashboard.port()), dashboard.authority());
  ASSERT_TRUE(stream.write(kStreamRequest));
  ASSERT_TRUE(stream.readUntil("\r\n\r\n"));
  EXPECT_EQ(push(dashboard, "app", 1), 1);
  ASSERT_TRUE(stream.readUntil("id: 1\ndata: {\"n\":1}\n\n"));

  // Made read-only: writes are refused (said once), reads and the open
  // stream go on.
  ASSERT_EQ(::chmod(database.c_str(), 0444), 0);
  for (const auto& [method, target] :
       {std::pair<std::string, std::string>{"POST", "/api/previews?appId=app"},
        {"DELETE", "/api/captures/1"}}) {
    const auto refused = dashboardAPI(dashboard, method, target, R"({"n":-1})");
    EXPECT_EQ(refused.status, 503) << target;
    EXPECT_NE(refused.body.find("storage unavailable: "), std::string::npos) << refused.body;
  }
  EXPECT_EQ(dashboard.process().errorCount("takes no writes: the file is read-only"), 1u)
      << dashboard.errors();
  EXPECT_EQ(dashboardAPI(dashboard, "GET", "/api/test-devices?appId=app").status, 200);
  ASSERT_EQ(::chmod(database.c_str(), 0644), 0);
  EXPECT_EQ(push(dashboard, "app", 2), 1);
  ASSERT_TRUE(stream.readUntil("id: 2\n"));
  EXPECT_TRUE(dashboard.process().waitForError("takes writes again"));

  // Its folder deleted under it: a 5xx and a line, reads still answered,
  // and a clean end.
  TemporaryDirectory kept;
  const std::string authority = kept.path() + "/ca.pem";
  std::filesystem::copy_file(dashboard.authority(), authority);
  std::filesystem::remove_all(folder.path());
  const std::vector<std::string> token{"Authorization: Bearer " + dashboard.token()};
  const auto refused = httpsRequest(dashboard.origin() + "/api/previews?appId=app", authority,
                                    "POST", token, R"({"n":3})");
  EXPECT_EQ(refused.status, 503) << refused.failure;
  EXPECT_NE(refused.body.find("the file is gone"), std::string::npos) << refused.body;
  EXPECT_TRUE(dashboard.process().waitForError("takes no writes: the file is gone"));
  EXPECT_EQ(
      httpsRequest(dashboard.origin() + "/api/captures?appId=app", authority, "GET", token).status,
      200);
  dashboard.process().signal(SIGINT);
  EXPECT_TRUE(stream.endsByServer());
  EXPECT_EQ(dashboard.process().wait(), 0) << dashboard.errors();
  EXPECT_NE(stream.received().find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST(ZRLDashboardProgram, PausesAcceptingWhenOutOfDescriptorsAndServesAgainWhenTheyClose) {
  TemporaryDirectory folder;
#ifdef ZRL_UBSAN_TYPE_CHECKS
  // Out of descriptors, the sanitizer cannot make the pipe with which it
  // checks an object's dynamic type, and reports every object it checks.
  GTEST_SKIP() << "the undefined-behaviour sanitizer's type checks need descriptors";
#endif
  DashboardProcess dashboard({"/usr/bin/prlimit", "--nofile=64:64", ZRL_DASHBOARD_PATH, "--port",
                              "0", "--data", folder.path() + "/data", "--max-connections", "1000"});
  ASSERT_TRUE(dashboard.ready()) << dashboard.errors();
  // Connections that never start TLS hold a descriptor each until the
  // dashboard runs out; the rest wait in the kernel's queue.
  std::vector<std::unique_ptr<RawTLSClient>> idle;
  for (int i = 0; i < 80; ++i) {
    idle.push_back(
        std::make_unique<RawTLSClient>(std::stoi(dashboard.port()), dashboard.authority(), false));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(dashboard.process().waitForError("accepting a connection failed"))
      << dashboard.errors();
  idle.clear();
  ASSERT_TRUE(dashboard.process().waitForError("accepting connections again"))
      << dashboard.errors();
  EXPECT_EQ(dashboardAPI(dashboard, "GET", "/api/captures?appId=a").status, 200);
  // Said once for the episode, and tried again at intervals, not in a spin.
  // (Accepting the queued connections that the test has closed may run out
  // again for a moment: only the first episode counts.)
  const std::string errors = dashboard.errors();
  const std::string first = errors.substr(0, errors.find("accepting connections again"));
  EXPECT_EQ(first.find("accepting a connection failed"),
            first.rfind("accepting a connection failed"))
      << errors;
  const std::regex again("again after ([0-9]+) failed attempts in ([0-9.e+-]+) s");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(errors, match, again)) << errors;
  EXPECT_LE(std::stod(match[1]), std::stod(match[2]) * 10 + 3) << errors;
  dashboard.process().signal(SIGTERM);
  EXPECT_EQ(dashboard.process().wait(), 0) << dashboard.errors();
}

TEST(ZRLDashboardProgram, KeepsAnOlderAuthorityAndSaysOnceHowToReplaceIt) {
  TemporaryDirectory folder;
  const std::string authorityFile = folder.path() + "/ca.pem";
  {
    const auto key = ZRLCertificateMaker::makeKey();
    auto old = ZRLCertificateMaker::make(key.get(), 365);
    ZRLCertificateMaker::name(old.get(), "zrl-dashboard", "zrl-dashboard local authority");
    X509_set_issuer_name(old.get(), X509_get_subject_name(old.get()));
    ZRLCertificateMaker::addExtension(old.get(), old.get(), NID_basic_constraints,
                                      "critical,CA:TRUE,pathlen:0");
    ZRLCertificateMaker::addExtension(old.get(), old.get(), NID_subject_key_identifier, "hash");
    X509_sign(old.get(), key.get(), EVP_sha256());
    ASSERT_TRUE(ZRLCertificateMaker::writeKey(folder.path() + "/ca-key.pem", key.get()));
    ASSERT_TRUE(ZRLCertificateMaker::writeCertificates(authorityFile, {old.get()}));
  }
  const std::string before = readFile(authorityFile);
  DashboardProcess dashboard(ZRL_DASHBOARD_PATH, folder.path());
  ASSERT_TRUE(dashboard.ready()) << dashboard.errors();
  EXPECT_EQ(push(dashboard, "a", 1), 0);  // served with the old authority
  EXPECT_EQ(readFile(authorityFile), before);
  EXPECT_EQ(dashboard.process().errorCount("may sign for any name"), 1u);
  EXPECT_NE(dashboard.errors().find("delete ca.pem and ca-key.pem in " + folder.path()),
            std::string::npos)
      << dashboard.errors();
}

}  // namespace
