/*
 * Tests the weather answer in three layers: the word for a code and wind speed, the city of a zone
 * name, and the whole look-up run on a real runtime. For the look-up, two local HTTP servers take
 * the place of the geocoding and forecast services, and their base addresses are handed to
 * weather_for. A test scripts both replies first, then calls ask(), which blocks until the
 * coroutine ends and gives the answer as one JSON line to compare.
 */
#include "app/weather.h"

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "command/wire.h"
#include "support/http_standin.h"

namespace kelm::app {
namespace {

using support::HttpStandin;
using support::json_reply;

TEST(WeatherState, MapsCodesAndOnlyTheCalmCodesTurnWindy) {
  struct Case {
    std::optional<std::int64_t> code;
    std::optional<double> wind;
    std::string_view state;
  };
  // The wind limit is strict: code 3 at 25.0 stays clouds, while code 2 at 25.1 becomes wind. Rain
  // at 80 km/h stays rain, and a missing or unmapped code such as 4 is clear even at 90 km/h.
  const Case cases[] = {
      {std::nullopt, 90.0, "clear"}, {95, std::nullopt, "storm"}, {99, 1.0, "storm"},   {71, 0.0, "snow"},
      {77, 40.0, "snow"},            {85, std::nullopt, "snow"},  {86, 0.0, "snow"},    {51, 0.0, "rain"},
      {61, 80.0, "rain"},            {67, 0.0, "rain"},           {80, 0.0, "rain"},    {82, 0.0, "rain"},
      {3, 30.0, "wind"},             {3, 25.0, "clouds"},         {3, std::nullopt, "clouds"},
      {2, 25.1, "wind"},             {45, 10.0, "clouds"},        {48, 26.0, "wind"},   {0, 25.0, "clear"},
      {1, 25.5, "wind"},             {0, std::nullopt, "clear"},  {4, 90.0, "clear"},   {-1, 90.0, "clear"},
      {100, 0.0, "clear"},           {68, 0.0, "clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code.value_or(-999));
    EXPECT_EQ(weather_state(c.code, c.wind), c.state);
  }
}

TEST(ZoneCity, TakesTheLastPartWithSpacesForUnderscores) {
  EXPECT_EQ(zone_city("America/New_York"), "New York");
  EXPECT_EQ(zone_city("America/Argentina/Buenos_Aires"), "Buenos Aires");
  EXPECT_EQ(zone_city("UTC"), "UTC");
  // A trailing slash leaves an empty last part, and the answer does not fall back to "Etc".
  EXPECT_EQ(zone_city("Etc/"), std::nullopt);
  EXPECT_EQ(zone_city(""), std::nullopt);
}

class WeatherLookUp : public ::testing::Test {
 protected:
  // The runtime stops before any member goes; being declared first, it is also destroyed last,
  // after both servers.
  ~WeatherLookUp() override { runtime_.stop(); }
  std::string ask(std::optional<std::string> city = "New York") {
    return command::to_line(write_json(
        runtime_.spawn_future(weather_for(runtime_, city, geo_.base_url(), forecast_.base_url()))
            .get()));
  }
  runtime::Runtime runtime_;
  HttpStandin geo_;
  HttpStandin forecast_;
};

constexpr std::string_view kFallBack = R"({"state":"clear","place":null,"code":null,"windKph":null})";

TEST_F(WeatherLookUp, GeocodesTheCityThenAsksForTheCurrentConditions) {
  geo_.script("GET", "/v1/search",
              json_reply(200, R"({"results":[{"name":"New York","latitude":40.71427,"longitude":-74.00597,)"
                              R"("country":"US"},{"name":"Other","latitude":1,"longitude":2}]})"));
  forecast_.script("GET", "/v1/forecast",
                   json_reply(200, R"({"current":{"weather_code":3,"wind_speed_10m":30.0,"time":"x"}})"));
  EXPECT_EQ(ask(), R"({"state":"wind","place":"New York","code":3,"windKph":30.0})");
  // count=1 asks for one match, and the second result scripted above is ignored when the reply
  // holds more.
  EXPECT_EQ(geo_.last_request()->query, "name=New%20York&count=1&format=json");
  EXPECT_EQ(forecast_.last_request()->query,
            "latitude=40.71427&longitude=-74.00597&current=weather_code%2Cwind_speed_10m");
}

TEST_F(WeatherLookUp, AnErrorStatusWithAReadableBodyIsUsedAndEmptyConditionsAreClear) {
  geo_.script("GET", "/v1/search", json_reply(500, R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.75}]})"));
  forecast_.script("GET", "/v1/forecast", json_reply(503, R"({"current":{}})"));
  EXPECT_EQ(ask("Oslo"), R"({"state":"clear","place":"Oslo","code":null,"windKph":null})");
}

TEST_F(WeatherLookUp, EveryFailureGivesTheFallBackAnswer) {
  // The first three pairs break the geocoding step beside a good forecast; the last three find the
  // place and then fail on the conditions. Unlike the empty "current" object above, a missing one
  // loses the place too.
  const std::pair<std::string, std::string> cases[] = {
      {R"({})", R"({"current":{"weather_code":61}})"},
      {R"({"results":[]})", R"({"current":{"weather_code":61}})"},
      {R"({"results":[{"name":"X"}]})", R"({"current":{"weather_code":61}})"},
      {R"({"results":[{"name":"X","latitude":1,"longitude":2}]})", R"({"hourly":{}})"},
      {R"({"results":[{"name":"X","latitude":1,"longitude":2}]})", R"({"current":{"weather_code":61.5}})"},
      {R"({"results":[{"name":"X","latitude":1,"longitude":2}]})", "not json"},
  };
  for (const auto& [geo, forecast] : cases) {
    SCOPED_TRACE(geo + forecast);
    geo_.script("GET", "/v1/search", json_reply(200, geo));
    forecast_.script("GET", "/v1/forecast", json_reply(200, forecast));
    EXPECT_EQ(ask(), kFallBack);
  }
  EXPECT_EQ(ask(std::nullopt), kFallBack);
  geo_.stop();
  EXPECT_EQ(ask(), kFallBack);
}

}  // namespace
}  // namespace kelm::app
