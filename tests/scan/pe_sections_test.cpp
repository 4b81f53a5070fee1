/*
 * Checks that the section reader returns views into the caller's own image for usable entries and
 * no value for a malformed table.
 */
#include "scan/pe_sections.h"

#include <gtest/gtest.h>

#include "pe_image.h"
#include "support/bytes.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;

TEST(PeSectionsTest, FindsSectionsAndRefusesMalformedTables) {
  const std::string image = pe_image({{16, 512}, {0, 600}, {64, 1000}, {8, 700}}, 1024);
  auto sections = pe_sections(bytes_of(image));
  ASSERT_TRUE(sections.has_value());
  ASSERT_EQ(sections->size(), 2u);  // no raw data, and past the end: left out
  EXPECT_EQ((*sections)[0].data(), bytes_of(image).data() + 512);
  EXPECT_EQ((*sections)[1].size(), 8u);

  EXPECT_FALSE(pe_sections(bytes_of(pe_image({{16, 512}}, 1024, 97))));
  EXPECT_FALSE(pe_sections(bytes_of(pe_image({{16, 512}}, 1024, 0))));
  // The table starts at 104, so the second entry's raw offset would fill bytes 164 to 167; an
  // image of 167 bytes ends one byte short.
  EXPECT_FALSE(pe_sections(bytes_of(pe_image({{16, 100}, {16, 100}}, 104 + 40 + 23))));
  EXPECT_FALSE(pe_sections(bytes_of("MZ")));
}

}  // namespace
}  // namespace brackwen
