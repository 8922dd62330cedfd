/*
 * Pins the text ToString gives for numbers, characters, strings and shared pointers to what a
 * default-formatted output stream writes, using literals for values and a real stream for
 * addresses, which differ from run to run.
 */
#include "mervalox/ToString.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace quorl::iface::mervalox;

TEST(ToStringTest, WritesValuesAsADefaultStreamDoes) {
  struct Case {
    double value;
    const char* text;
  };
  // Six significant digits round -123456.7 to -123457 and hide the error in 0.1 + 0.2. The
  // exponent form starts at 1e6 and below 1e-4.
  for (const Case& c : {Case{0.5, "0.5"}, Case{2.0, "2"}, Case{1e6, "1e+06"}, Case{1e-5, "1e-05"},
                        Case{1e-4, "0.0001"}, Case{-123456.7, "-123457"}, Case{0.1 + 0.2, "0.3"}}) {
    EXPECT_EQ(ToString(c.value), c.text) << c.value;
  }
  EXPECT_EQ(ToString(static_cast<unsigned char>(65)), "A");
  EXPECT_EQ(ToString(static_cast<unsigned char>(0)), std::string(1, '\0'));
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
  EXPECT_EQ(ToString(-42), "-42");
  EXPECT_EQ(ToString(std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(ToString(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToString(std::string()), "");
}

struct Server : IJdfEncoderServer {
  std::shared_ptr<IJdfEncoderSession> registerEncoderClient(const std::string&) override { return nullptr; }
};

TEST(ToStringTest, WritesTheAddressAPointerHolds) {
  std::ostringstream null;
  // The text of a null pointer depends on the standard library, so it is taken from a stream.
  null << static_cast<const void*>(nullptr);
  EXPECT_EQ(ToString(std::shared_ptr<IJdfEncoderSession>()), null.str());

  std::shared_ptr<IJdfEncoderServer> server = std::make_shared<Server>();
  std::shared_ptr<IJdfEncoderServer> same = server;
  std::ostringstream address;
  address << static_cast<const void*>(server.get());
  EXPECT_EQ(ToString(server), address.str());
  EXPECT_EQ(ToString(server), ToString(same));
}

}  // namespace
