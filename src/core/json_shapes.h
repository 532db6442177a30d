#pragma once
// A record the program both writes and reads under the same keys declares its field list once:
// a generic function that adds every field to the shape it is given, in order. These give the
// writing shape (json_out) and the strict reading shape (json_shape) from that one list.
//
//   constexpr auto kChainStateFields = [](auto shape) {
//     return std::move(shape).field("taskId", &ChainState::task_id).field("attempts", &ChainState::attempts);
//   };
//   const JsonOut<ChainState>& json_out(const ChainState*) {
//     static const auto shape = json_out_from<ChainState>("ChainState", kChainStateFields);
//     return shape;
//   }
//   const JsonRecord<ChainState>& json_shape(const ChainState*) {
//     static const auto shape = json_record_from<ChainState>("ChainState", kChainStateFields);
//     return shape;
//   }

#include <string>
#include <utility>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kelm {

template <class T, class Fields>
JsonOut<T> json_out_from(std::string name, const Fields& fields) {
  return fields(JsonOut<T>(std::move(name)));
}

// The reader names the record as "struct <name>" in its refusals, like every other shape.
template <class T, class Fields>
JsonRecord<T> json_record_from(const std::string& name, const Fields& fields) {
  return fields(JsonRecord<T>("struct " + name));
}

}  // namespace kelm
