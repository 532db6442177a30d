#include "brief/draft_queries.h"

namespace kelm::brief {

std::string prepared_draft_sql() {
  return "SELECT " + std::string(kDraftColumns) + " FROM prepared_drafts WHERE obligation_id = ?1";
}

}  // namespace kelm::brief
