#pragma once
// The weather where the founder is, in one word: the city of the computer's time zone is looked up
// with Open-Meteo's geocoding service and its current conditions with the forecast service. The
// command never fails: any trouble gives "clear" without a place. Nothing is recorded or cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command/row.h"
#include "core/json_writer.h"

namespace kelm::runtime {
class Runtime;
}

namespace kelm::app {

// {state, place, code, windKph}; the fall-back answer is "clear" with the other three null.
struct WeatherNow {
  std::string state = "clear";  // clear, clouds, rain, snow, storm or wind
  std::optional<std::string> place;
  std::optional<std::int64_t> code;  // WMO weather interpretation code
  std::optional<double> wind_kph;    // at 10 metres
};
const JsonOut<WeatherNow>& json_out(const WeatherNow*);

// The place name of an IANA zone: the part after the last "/", underscores as spaces; none when
// that part is empty.
std::optional<std::string> zone_city(std::string_view zone);
// zone_city of the local zone (TZ first, then the system's setting).
std::optional<std::string> timezone_city();

// The one word for a weather code and wind speed; only the clear and cloudy codes turn windy above
// 25 km/h.
std::string weather_state(std::optional<std::int64_t> code, std::optional<double> wind_kph);

// The two look-ups against the given service bases; the fall-back answer on any failure.
boost::asio::awaitable<WeatherNow> weather_for(runtime::Runtime& runtime, std::optional<std::string> city,
                                               std::string geocoding_base, std::string forecast_base);

boost::asio::awaitable<command::Reply<WeatherNow>> weather(command::CommandContext& context, command::NoArgs);

}  // namespace kelm::app
