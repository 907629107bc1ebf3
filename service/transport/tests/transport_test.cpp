// Transport objects without a peer: names, states, the factory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CCom.h"

TEST(Transport, PortNames) {
  struct Case {
    DWORD port;
    const char* name;
  } cases[] = {{7740, "VQZ_1e3c"}, {0x12345, "VQZ_2345"}, {0, "VQZ_0"}, {0xFFFF, "VQZ_ffff"}};
  for (const Case& c : cases) {
    char name[32];
    MakePortName(c.port, name, sizeof name);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(Transport, FactoryNamesAndStateRules) {
  CCom* made = nullptr;
  ASSERT_TRUE(g_ComFactory.CreateCom(&made));
  std::unique_ptr<CCom> native(made);
  EXPECT_STREQ(native->GetName(), "CNativeCom");
  EXPECT_FALSE(native->Reserved0(0, 0, 0, 0));
  EXPECT_TRUE(native->Reserved8());
  EXPECT_FALSE(native->Listen());  // never bound
  EXPECT_TRUE(native->Attach(7740));
  EXPECT_FALSE(native->Listen());
  char b;
  EXPECT_FALSE(native->Receive(&b, 1, nullptr));  // no handle

  CTcpCom tcp;
  EXPECT_STREQ(tcp.GetName(), "CTcpCom");
  EXPECT_FALSE(tcp.Attach(0));
  EXPECT_FALSE(tcp.Listen());
  ASSERT_TRUE(tcp.Open(1));
  EXPECT_FALSE(tcp.Listen());  // a client end
  CCom* none = nullptr;
  EXPECT_FALSE(tcp.Accept(&none));
}
