// New GUIDs: version 4 and RFC 4122 variant, distinct, and in the registry's
// text form.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "objbase.h"

// Takes 64 fresh GUIDs through struct checks, text and parsing back, then expects the set to hold
// 64 texts, so one repeat fails it.
TEST(CoCreateGuid, RandomVersion4GuidsInRegistryTextForm) {
  std::set<std::u16string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    EXPECT_EQ(g.Data3 >> 12, 4) << "version";
    EXPECT_EQ(g.Data4[0] >> 6, 2) << "variant";
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &text), S_OK);
    std::u16string s(text);
    CoTaskMemFree(text);
    ASSERT_EQ(s.size(), 38u);
    EXPECT_EQ(s[0], u'{');
    EXPECT_EQ(s[37], u'}');
    // The first digit of Data3, the version: brace, 8 digits, dash, 4 digits and dash fill indexes
    // 0 to 14.
    EXPECT_EQ(s[15], u'4');
    GUID back{};
    ASSERT_EQ(CLSIDFromString(s.c_str(), &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(g, back));
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}
