#pragma once
// The page's commands over the attached folder: attach it (checked, prepared and counted), list
// its documents, read one. The program keeps no record of the folder: the page sends its path
// with every call and each call opens it anew.

#include <cstdint>
#include <string>
#include <vector>

#include "command/row.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace kelm::tools {

struct AttachWorkspaceArgs {
  std::string path;
  std::string today;  // the page's local day; required, not used
};
const JsonRecord<AttachWorkspaceArgs>& json_shape(const AttachWorkspaceArgs*);

struct WorkspacePathArgs {
  std::string path;
};
const JsonRecord<WorkspacePathArgs>& json_shape(const WorkspacePathArgs*);

struct WorkspaceDocArgs {
  std::string path;
  std::string name;
};
const JsonRecord<WorkspaceDocArgs>& json_shape(const WorkspaceDocArgs*);

struct WorkspaceStatus {
  std::string path;
  std::uint64_t docs = 0;
  std::uint64_t readable = 0;
  bool readable_capped = false;
  bool claude = false;
};
const JsonOut<WorkspaceStatus>& json_out(const WorkspaceStatus*);

std::vector<command::Row> commands();

}  // namespace kelm::tools
