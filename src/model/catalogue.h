#pragma once
// The provider models this program offers, in one table for the back end and the page: per
// provider, in the order the page lists them, each model's label, its price as shown and whether
// it is recommended (and why), and the model a provider's turn takes when none was chosen. The
// page gets the same table in its generated declarations, so the two never differ.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.h"
#include "model/records.h"

namespace kelm::model {

struct CatalogueModel {
  std::string id;
  std::string label;
  std::string price;  // input / output per million tokens, as shown
  bool recommended = false;
  std::optional<std::string> note;  // why it is recommended
};
const JsonOut<CatalogueModel>& json_out(const CatalogueModel*);

// {claude: [...], openai: [...]}, each entry {id, label, price, recommended, note}, in that order.
struct ModelCatalogue {
  std::vector<CatalogueModel> claude;
  std::vector<CatalogueModel> openai;
};
const JsonOut<ModelCatalogue>& json_out(const ModelCatalogue*);

// The whole table; a constant of the program.
const ModelCatalogue& model_catalogue();
// One provider's models, in catalogue order.
const std::vector<CatalogueModel>& catalogue_models(Provider provider);
// The identifiers of one provider's models, in catalogue order.
std::vector<std::string> catalogue_model_ids(Provider provider);
// The model a turn of the provider takes when the founder chose none; one of its catalogue's.
std::string_view default_model(Provider provider);

}  // namespace kelm::model
