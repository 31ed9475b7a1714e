// The capability announcement between two ends of this library: what a
// reader writes after the "1" of its acknowledgement, and what a sender
// writes in a message's number field. Both must stay invisible to a peer of
// the original kind: it reads the acknowledgement as the number 1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tb/capability.h"
#include "tb/packet.h"

namespace {

namespace cap = qm::tb::cap;

std::string Format(const cap::Offer& o) {
  char out[cap::kMaxAckData + 1];
  int n = cap::FormatAck(o, out, sizeof out);
  return n < 0 ? std::string("<none>") : std::string(out, static_cast<size_t>(n));
}

TEST(TbCapability, AnOfferIsReadAsOneByAnySenderAndBackByOurs) {
  cap::Offer o;
  EXPECT_EQ(Format(o), "1~qm");
  ASSERT_TRUE(o.Add(cap::kMessages));
  EXPECT_EQ(Format(o), "1~qm:msg");
  ASSERT_TRUE(o.Add("win", 8));
  ASSERT_TRUE(o.Add("x2", 0));
  const std::string text = Format(o);
  EXPECT_EQ(text, "1~qm:msg,win=8,x2=0");
  EXPECT_EQ(qm::tb::LeadingDecimal(text.c_str()), 1) << "an acknowledgement's data is a number";

  cap::Offer back;
  ASSERT_TRUE(cap::ParseAck(text.data(), static_cast<int>(text.size()), &back));
  EXPECT_TRUE(back.Has("msg"));
  std::uint32_t v = 0;
  EXPECT_TRUE(back.Value("win", &v));
  EXPECT_EQ(v, 8u);
  EXPECT_FALSE(back.Value("msg", &v)) << "a flag has no value";
  // Names match whole, so the beginning of "win" is not found.
  EXPECT_FALSE(back.Has("wi"));
  EXPECT_EQ(back.count, 3);
}

TEST(TbCapability, DataOfTheOriginalKindOrBrokenOffersOfferNothing) {
  const char* refused[] = {
      "1",
      "0",
      "75",
      "11~qm",
      "1~q",
      "1~QM",
      "1 ~qm",
      "1~qm:",
      "1~qm:msg,",
      "1~qm:,msg",
      "1~qm:Msg",
      "1~qm:9a",
      "1~qm:msg=",
      "1~qm:msg=1234567890",
      "1~qm:abcdefghijklm",
      "1~qm:a;b",
      "1~qm:a,b,c,d,e,f,g,h,i",
      "1~qmx",
  };
  for (const char* t : refused) {
    cap::Offer o;
    // A leftover count shows that a refused parse also empties the offer.
    o.count = 5;
    EXPECT_FALSE(cap::ParseAck(t, static_cast<int>(std::strlen(t)), &o)) << t;
    EXPECT_EQ(o.count, 0) << t;
  }
  // Only the bytes given count, and no more than the bound.
  cap::Offer cut;
  // Three bytes give "1~q", which is no offer; four give "1~qm", an offer without fields.
  EXPECT_FALSE(cap::ParseAck("1~qm:msg", 3, &cut));
  EXPECT_TRUE(cap::ParseAck("1~qm:msg", 4, &cut));
  EXPECT_EQ(cut.count, 0);
  std::string longest = "1~qm:" + std::string(12, 'a');
  for (int i = 0; i < 7; ++i) longest += ",b" + std::to_string(i) + "=123456789";
  cap::Offer o;
  // The text has 17 + 7 * 13 = 108 bytes and eight well-formed fields, so parsing must fail
  // exactly when that length exceeds kMaxAckData.
  EXPECT_EQ(longest.size() > static_cast<size_t>(cap::kMaxAckData),
            !cap::ParseAck(longest.data(), static_cast<int>(longest.size()), &o));
}

TEST(TbCapability, AnOfferThatBreaksTheGrammarOrTheBoundIsNotWritten) {
  cap::Offer o;
  EXPECT_FALSE(o.Add("Win"));
  EXPECT_FALSE(o.Add(""));
  EXPECT_FALSE(o.Add("abcdefghijklm"));
  // A value may have nine digits at most: 999999999 is accepted below, and this one has ten.
  EXPECT_FALSE(o.Add("w", 1000000000u));
  for (int i = 0; i < cap::kMaxFields; ++i)
    EXPECT_TRUE(o.Add(("f" + std::to_string(i)).c_str(), 999999999u));
  EXPECT_FALSE(o.Add("more"));
  EXPECT_EQ(Format(o), "<none>") << "above the bound of an acknowledgement's offer";
  char small[6];
  cap::Offer m;
  m.Add(cap::kMessages);
  // "1~qm:msg" needs eight characters, more than the six available.
  EXPECT_EQ(cap::FormatAck(m, small, sizeof small), -1) << "the room given is kept";
}

TEST(TbCapability, TheNumberFieldOfAnAnnouncedMessage) {
  struct Case {
    long long listen_ms;
    int number;
    int read_back_ms;
  };
  // The wait is stored in units of 10 ms below bit 15, rounded down: 3000 ms is 300 units, 0x12C,
  // giving 0x812C. Negative waits count as 0, and waits above 32767 units stop at 0xFFFF.
  const Case cases[] = {
      {0, 0x8000, 0},  {9, 0x8000, 0},           {200, 0x8014, 200},          {3000, 0x812C, 3000},
      {-5, 0x8000, 0}, {327670, 0xFFFF, 327670}, {1LL << 40, 0xFFFF, 327670},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen_ms);
    std::uint16_t n = cap::MessageNumber(c.listen_ms);
    EXPECT_EQ(n, c.number);
    int ms = -1;
    ASSERT_TRUE(cap::ParseMessageNumber(n, &ms));
    EXPECT_EQ(ms, c.read_back_ms) << "never more than the sender waits";
  }
  int ms = -1;
  EXPECT_FALSE(cap::ParseMessageNumber(0, &ms)) << "the original sender's number 0";
  EXPECT_FALSE(cap::ParseMessageNumber(0x7FFF, &ms));
}

}  // namespace
