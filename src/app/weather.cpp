/*
 * Answers the current weather for the city named by the machine's time zone. The last part of the
 * zone name goes to a geocoding service, the coordinates it returns go to a forecast service, and
 * the weather code and wind from there are reduced to one word. If a step yields nothing, the
 * chain stops and a default WeatherNow is answered instead of an error. The json_shape functions
 * tell the JSON reader which fields to take from each answer. The base addresses are passed in as
 * arguments, so the same chain can run against another host.
 */
#include "app/weather.h"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/endpoints.h"
#include "core/json_reader.h"
#include "core/time.h"
#include "net/http_async.h"

namespace kelm::app {

namespace {

namespace asio = boost::asio;

// Applies to each request on its own. The two look-ups run one after the other, so a slow network
// can hold up an answer for about 20 seconds.
constexpr std::chrono::seconds kRequestLimit{10};
// The comparison is strict: a wind of exactly 25 does not count as windy.
constexpr double kWindyKph = 25.0;

struct GeoResult {
  std::string name;
  double latitude = 0;
  double longitude = 0;
};
// The pointer only selects the overload by its type and is never read. The shape is built on the
// first call and shared from then on.
const JsonRecord<GeoResult>& json_shape(const GeoResult*) {
  static const auto shape = JsonRecord<GeoResult>("struct GeoResult")
                                .field("name", &GeoResult::name)
                                .field("latitude", &GeoResult::latitude)
                                .field("longitude", &GeoResult::longitude);
  return shape;
}

struct GeoResponse {
  std::vector<GeoResult> results;
};
const JsonRecord<GeoResponse>& json_shape(const GeoResponse*) {
  // The list is defaulted so that an answer without it reads as an empty one, which weather_for
  // treats as no place found.
  static const auto shape =
      JsonRecord<GeoResponse>("struct GeoResponse").field("results", &GeoResponse::results, {.defaulted = true});
  return shape;
}

struct CurrentWeather {
  // Both values may be missing without spoiling the reading: no code gives "clear", and no wind
  // counts as not windy.
  std::optional<std::int64_t> weather_code;
  std::optional<double> wind_speed_10m;
};
const JsonRecord<CurrentWeather>& json_shape(const CurrentWeather*) {
  static const auto shape = JsonRecord<CurrentWeather>("struct CurrentWeather")
                                .field("weather_code", &CurrentWeather::weather_code)
                                .field("wind_speed_10m", &CurrentWeather::wind_speed_10m);
  return shape;
}

struct ForecastResponse {
  CurrentWeather current;
};
const JsonRecord<ForecastResponse>& json_shape(const ForecastResponse*) {
  static const auto shape =
      JsonRecord<ForecastResponse>("struct ForecastResponse").field("current", &ForecastResponse::current);
  return shape;
}

// Query values percent-encoded byte by byte; only unreserved characters stay as they are.
std::string query_value(std::string_view text) {
  std::string out;
  // The unsigned type matters: bytes above 127 could be negative as plain char and would not
  // format as two hex digits. "São" becomes S%C3%A3o in UTF-8, and a space becomes %20.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only the body decides: an error status whose body reads as the record is used like any other.
template <class T>
asio::awaitable<std::optional<T>> look_up(runtime::Runtime& runtime, std::string url) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.total_timeout = kRequestLimit;
  request.connect_timeout = kRequestLimit;
  // Sent directly, not through the logged sender: weather look-ups are not recorded.
  auto response = co_await net::http_send_async(runtime, std::move(request));
  // A failed request and an unreadable body both end as an empty optional, so callers cannot tell
  // them apart.
  if (!response) co_return std::nullopt;
  auto record = read_json_text<T>(response->body);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

bool in(std::int64_t code, std::int64_t low, std::int64_t high) { return code >= low && code <= high; }

}  // namespace

const JsonOut<WeatherNow>& json_out(const WeatherNow*) {
  static const auto shape =
      JsonOut<WeatherNow>("WeatherNow")
          .field("state", &WeatherNow::state)
          .field("place", &WeatherNow::place)
          .field("code", &WeatherNow::code)
          // JSON has no place for a wind that is not finite.
          .computed<std::optional<double>>("windKph", [](const WeatherNow& weather) {
            // The state was already chosen from the raw number, so an infinite wind can still give
            // "wind" while this field stays empty.
            return weather.wind_kph && std::isfinite(*weather.wind_kph) ? weather.wind_kph : std::nullopt;
          });
  return shape;
}

// Takes what follows the last slash: "America/Argentina/Buenos_Aires" gives "Buenos Aires". A name
// without a slash is used whole, and one that ends in a slash gives nothing.
std::optional<std::string> zone_city(std::string_view zone) {
  const auto slash = zone.rfind('/');
  std::string city(slash == std::string_view::npos ? zone : zone.substr(slash + 1));
  if (city.empty()) return std::nullopt;
  for (char& c : city) {
    if (c == '_') c = ' ';
  }
  return city;
}

std::optional<std::string> timezone_city() { return zone_city(local_zone_name()); }

// Wind only replaces "clouds" and "clear": code 3 at 30 gives "wind", but code 61 at 40 stays
// "rain". A missing code, or one outside the ranges, gives "clear" whatever the wind.
std::string weather_state(std::optional<std::int64_t> code, std::optional<double> wind_kph) {
  if (!code) return "clear";
  const std::int64_t c = *code;
  const bool windy = wind_kph && *wind_kph > kWindyKph;
  if (in(c, 95, 99)) return "storm";
  if (in(c, 71, 77) || c == 85 || c == 86) return "snow";
  if (in(c, 51, 67) || in(c, 80, 82)) return "rain";
  if (c == 2 || c == 3 || in(c, 45, 48)) return windy ? "wind" : "clouds";
  if (c == 0 || c == 1) return windy ? "wind" : "clear";
  return "clear";
}

// The strings are taken by value so that they live in the coroutine across its waits. The runtime
// is only referred to and must outlive the call.
asio::awaitable<WeatherNow> weather_for(runtime::Runtime& runtime, std::optional<std::string> city,
                                        std::string geocoding_base, std::string forecast_base) {
  if (!city) co_return WeatherNow{};
  auto places = co_await look_up<GeoResponse>(
      runtime, fmt::format("{}/v1/search?name={}&count=1&format=json", geocoding_base, query_value(*city)));
  if (!places || places->results.empty()) co_return WeatherNow{};
  // Refers into places, which stays alive until the coroutine ends, so the name can still be read
  // after the second wait.
  const GeoResult& place = places->results.front();
  // fmt writes a double in its shortest form that reads back exactly.
  auto forecast = co_await look_up<ForecastResponse>(
      runtime, fmt::format("{}/v1/forecast?latitude={}&longitude={}&current={}", forecast_base, place.latitude,
                           place.longitude, query_value("weather_code,wind_speed_10m")));
  if (!forecast) co_return WeatherNow{};
  WeatherNow now;
  now.code = forecast->current.weather_code;
  now.wind_kph = forecast->current.wind_speed_10m;
  now.state = weather_state(now.code, now.wind_kph);
  now.place = place.name;
  co_return now;
}

asio::awaitable<command::Reply<WeatherNow>> weather(command::CommandContext& context, command::NoArgs) {
  // With no usable zone name the city is empty, and weather_for answers the default without
  // sending a request.
  co_return co_await weather_for(context.runtime, timezone_city(), endpoints().geocoding, endpoints().forecast);
}

}  // namespace kelm::app
