// Attach intents: the forms read, the forms refused and the form written.
#include <gtest/gtest.h>

#include "zyl/net/attach.hpp"

namespace zyl::net {
namespace {

TEST(AttachIntent, reads_names_and_single_key_maps_and_refuses_the_rest) {
  // An empty want means that the input must be refused with exactly this error text. When want is
  // set, error is not looked at.
  struct Case {
    std::string_view input;
    std::optional<AttachIntent> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("viewer")", AttachIntent::Viewer, ""},
      {R"("control")", AttachIntent::Control, ""},
      {R"("take")", AttachIntent::Take, ""},
      {R"({"take":null})", AttachIntent::Take, ""},
      {R"("Take")", std::nullopt, "unknown variant `Take`, expected one of `viewer`, `control`, `take`"},
      {R"("")", std::nullopt, "unknown variant ``, expected one of `viewer`, `control`, `take`"},
      {R"({"boss":null})", std::nullopt, "unknown variant `boss`, expected one of `viewer`, `control`, `take`"},
      {R"(null)", std::nullopt, "invalid type: null, expected string or map"},
      {R"(0)", std::nullopt, "invalid type: integer `0`, expected string or map"},
      {R"(["take"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    // The parse result is dereferenced unchecked, so every input in the table must be valid JSON;
    // the cases are about wrong intents, not broken text.
    auto r = json::read<AttachIntent>(*json::parse(c.input));
    if (c.want) {
      // ASSERT and not EXPECT, because the next line dereferences the result. A failure here ends
      // the whole test, so later cases do not run.
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AttachIntent, writes_its_name_and_defaults_to_control) {
  EXPECT_EQ(json::dump(json::write(AttachIntent::Viewer)), R"("viewer")");
  EXPECT_EQ(json::dump(json::write(AttachIntent::Take)), R"("take")");
  EXPECT_EQ(attach_intent_name(AttachIntent::Control), "control");
  // Pins the default, so that changing it has to be a deliberate step.
  EXPECT_EQ(kDefaultAttachIntent, AttachIntent::Control);
}

}  // namespace
}  // namespace zyl::net
