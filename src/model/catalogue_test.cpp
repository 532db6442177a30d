/*
 * Checks the model table against itself, provider by provider: the default is among that
 * provider's recommended models, identifiers do not repeat and fit the route, and notes go with
 * recommendations. The loops run over the table, so a new entry is covered without a new test.
 */
#include "model/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace kelm::model {
namespace {

TEST(ModelCatalogue, EachProviderDefaultIsOneOfItsOwnRecommendedModels) {
  for (Provider provider : kProviders) {
    SCOPED_TRACE(std::string(provider_label(provider)));
    const auto& models = catalogue_models(provider);
    const auto found = std::ranges::find(models, default_model(provider), &CatalogueModel::id);
    // Stops the test when the default is missing, since found is dereferenced below.
    ASSERT_NE(found, models.end());
    EXPECT_TRUE(found->recommended);
    // A default of one provider never fits the other's route.
    EXPECT_TRUE(model_fits_route(route_of(provider), found->id));
  }
}

TEST(ModelCatalogue, IdsAreUniqueAndEveryModelFitsItsProvidersRoute) {
  // Shared by the whole provider loop, so an identifier listed under two providers fails as well.
  std::set<std::string> seen;
  for (Provider provider : kProviders) {
    const auto ids = catalogue_model_ids(provider);
    ASSERT_EQ(ids.size(), catalogue_models(provider).size());
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(seen.insert(id).second);
      EXPECT_TRUE(model_fits_route(route_of(provider), id));
    }
  }
}

TEST(ModelCatalogue, ARecommendedModelSaysWhyAndNoOtherDoes) {
  for (Provider provider : kProviders) {
    for (const auto& model : catalogue_models(provider)) {
      SCOPED_TRACE(model.id);
      EXPECT_EQ(model.note.has_value(), model.recommended);
    }
  }
}

}  // namespace
}  // namespace kelm::model
