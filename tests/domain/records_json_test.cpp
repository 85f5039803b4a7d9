/*
 * Checks the JSON form of the domain records through nlohmann::ordered_json: the exact dumped text
 * with keys in field order, a round trip back to an equal record, missing and null keys, and how
 * timestamps print. SampleInstance fills every Instance field with a non-default value, so no
 * default can hide a missing key.
 */
#include <string>

#include <gtest/gtest.h>

#include "domain/domain.h"

namespace velmora::domain {
namespace {

using Json = nlohmann::ordered_json;

Instance SampleInstance() {
  Instance i;
  i.id = "0b8f5a52-6f6e-4c1e-9d2b-3f1a2b3c4d5e";
  i.name = "postgresql-1";
  i.engine = std::string(kEnginePostgreSQL);
  i.version = "17.0";
  i.port = 5432;
  i.status = std::string(kStatusRunning);
  i.data_dir = "/d/instances/x/data";
  i.config_dir = "/d/instances/x/config";
  i.log_dir = "/d/instances/x/logs";
  i.run_dir = "/d/instances/x/run";
  i.pid = 4242;
  i.created_at = *Timestamp::ParseRFC3339("2026-03-01T09:30:00Z");
  i.updated_at = *Timestamp::ParseRFC3339("2026-03-01T09:31:02.5Z");
  return i;
}

// Pairs a record converted to JSON with the exact compact text dump() must produce. ordered_json
// keeps keys in insertion order, so the text also fixes the field order.
struct DumpCase {
  const char* name;
  Json json;
  const char* text;
};

TEST(RecordsJson, KeysInFieldOrderWithExactValues) {
  // ShutdownResult fields in order are instance id, name, engine, success and error. An empty
  // error leaves the error key out entirely, as the "omits error" case expects.
  ShutdownResult ok{"id-1", "redis-1", std::string(kEngineRedis), true, ""};
  ShutdownResult failed{"id-2", "mysql-1", std::string(kEngineMySQL), false, "stop: timeout"};
  // A percent of 100 with zero bytes must dump as the integer 100, while 25.5 in the next record
  // keeps its fraction.
  DownloadProgress init{std::string(kEngineMariaDB), "11.4.12", 0, 0, 100, "initializing",
                        "Initializing database..."};
  DownloadProgress partial{
      std::string(kEnginePostgreSQL), "17.0", 512, 2048, 25.5, "downloading", "Downloading..."};
  Instance fresh;  // zero values: the zero time and the default status
  const DumpCase cases[] = {
      {"instance", SampleInstance(),
       R"({"id":"0b8f5a52-6f6e-4c1e-9d2b-3f1a2b3c4d5e","name":"postgresql-1","engine":"postgresql",)"
       R"("version":"17.0","port":5432,"status":"running","data_dir":"/d/instances/x/data",)"
       R"("config_dir":"/d/instances/x/config","log_dir":"/d/instances/x/logs",)"
       R"("run_dir":"/d/instances/x/run","pid":4242,"created_at":"2026-03-01T09:30:00Z",)"
       R"("updated_at":"2026-03-01T09:31:02.5Z"})"},
      {"zero instance", fresh,
       R"({"id":"","name":"","engine":"","version":"","port":0,"status":"stopped","data_dir":"",)"
       R"("config_dir":"","log_dir":"","run_dir":"","pid":0,"created_at":"0001-01-01T00:00:00Z",)"
       R"("updated_at":"0001-01-01T00:00:00Z"})"},
      {"connection", ConnectionDetails{"127.0.0.1", 6379, "", "", "0", "redis://127.0.0.1:6379/0"},
       R"({"host":"127.0.0.1","port":6379,"user":"","password":"","database":"0",)"
       R"("uri":"redis://127.0.0.1:6379/0"})"},
      {"progress initializing", init,
       R"({"engine":"mariadb","version":"11.4.12","bytes_done":0,"bytes_total":0,"percent":100,)"
       R"("phase":"initializing","message":"Initializing database..."})"},
      {"progress partial", partial,
       R"({"engine":"postgresql","version":"17.0","bytes_done":512,"bytes_total":2048,)"
       R"("percent":25.5,"phase":"downloading","message":"Downloading..."})"},
      {"shutdown ok omits error", ok,
       R"({"instance_id":"id-1","name":"redis-1","engine":"redis","success":true})"},
      {"shutdown failed carries error", failed,
       R"({"instance_id":"id-2","name":"mysql-1","engine":"mysql","success":false,)"
       R"("error":"stop: timeout"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.json.dump(), c.text) << c.name;
  }
}

TEST(RecordsJson, RecordsReadBackUnchanged) {
  Instance i = SampleInstance();
  // Equality after the round trip needs every field to read back exactly, including the fractional
  // updated_at.
  EXPECT_EQ(Json(i).get<Instance>(), i);
  ConnectionDetails cd{"127.0.0.1", 5432, "postgres", "", "postgres", "postgresql://x"};
  EXPECT_EQ(Json(cd).get<ConnectionDetails>(), cd);
  DownloadProgress p{"redis", "7.0.0", 10, 20, 50, "extracting", "m"};
  EXPECT_EQ(Json(p).get<DownloadProgress>(), p);
  ShutdownResult s{"a", "b", "redis", false, "boom"};
  EXPECT_EQ(Json(s).get<ShutdownResult>(), s);
}

// A null port or created_at reads as zero, like a missing key, and status falls back to stopped. A
// created_at that is not RFC 3339 text throws a json exception instead.
TEST(RecordsJson, MissingAndNullKeysLeaveZeroValues) {
  auto i = Json::parse(R"({"id":"x","port":null,"created_at":null})").get<Instance>();
  EXPECT_EQ(i.id, "x");
  EXPECT_EQ(i.port, 0);
  EXPECT_EQ(i.status, kStatusStopped);
  EXPECT_TRUE(i.created_at.IsZero());
  EXPECT_THROW(Json::parse(R"({"created_at":"yesterday"})").get<Instance>(),
               nlohmann::json::exception);
}

// 120,000,000 ns prints as .12, with trailing zeros trimmed; zero nanoseconds print no fraction at
// all.
TEST(RecordsJson, TimestampFractionFollowsTheValue) {
  Instance i = SampleInstance();
  i.created_at = Timestamp::FromUnix(1772357400, 120'000'000);
  i.updated_at = Timestamp::FromUnix(1772357400, 0);
  Json j = i;
  EXPECT_EQ(j["created_at"], "2026-03-01T09:30:00.12Z");
  EXPECT_EQ(j["updated_at"], "2026-03-01T09:30:00Z");
}

}  // namespace
}  // namespace velmora::domain
