/*
 * Checks key-script parsing and key naming, then drives a Keyboard through the machine's INT 16h.
 * A fixture installs a script, attaches the keyboard and issues calls with AH set. These tests
 * cover peek and read order, swap timing, what remains of a script, and the stops when no key can
 * come.
 */
#include "machine/bios/keyboard.h"

#include <gtest/gtest.h>

#include "machine/machine.h"

namespace hv::machine {
namespace {

// Single letters keep their case; named keys and alt+ ignore it; hex tokens pass through
// unchanged.
TEST(KeyScriptTest, TokensMapToBiosKeyCodes) {
  const struct {
    const char* token;
    uint16_t code;
  } cases[] = {
      {"y", 0x1579},     {"Y", 0x1559},    {"n", 0x316E},     {"N", 0x314E},  {"esc", 0x011B},
      {"ESC", 0x011B},   {"enter", 0x1C0D}, {"space", 0x3920}, {"f1", 0x3B00}, {"f10", 0x4400},
      {"f11", 0x8500},   {"f12", 0x8600},  {"x", 0x2D78},     {"7", 0x0837},  {"0x1559", 0x1559},
      {"0x1500", 0x1500}, {"alt+y", 0x1500}, {"ALT+Y", 0x1500}, {"alt+1", 0x7800}, {"alt+0", 0x8100},
      {"shift+f12", 0x8800},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto events = ParseKeyScript(c.token, error);
    ASSERT_TRUE(events) << c.token << ": " << error;
    ASSERT_EQ(events->size(), 1u) << c.token;
    EXPECT_EQ(events->front().code, c.code) << c.token;
    EXPECT_EQ(events->front().swapDrive, 0) << c.token;
  }
}

TEST(KeyScriptTest, SwapIsAnEventAndNotAKey) {
  std::string error;
  const auto events = ParseKeyScript("y,swap:a,n", error);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[1].swapDrive, 'A');
  EXPECT_EQ((*events)[1].code, 0);
}

// Each script must both fail and set an error. "," and "y,,n" hold empty tokens, and "alt+yy" is
// too long for alt+.
TEST(KeyScriptTest, BadTokensAreRefusedByName) {
  for (const char* script : {"y,,n", "yes", "0x10000", "swap:", "swap:AB", "0xZZ", ",", "alt+", "alt+-", "alt+yy"}) {
    std::string error;
    EXPECT_FALSE(ParseKeyScript(script, error)) << script;
    EXPECT_FALSE(error.empty()) << script;
  }
}

// Each code must name itself and the name must parse back. 0x2C59 and 0x0000 have no typed or alt
// spelling, so they print as hex.
TEST(KeyScriptTest, KeysAreNamedAsAScriptWritesThem) {
  const struct {
    uint16_t code;
    const char* name;
  } cases[] = {
      {0x1579, "y"},       {0x1559, "Y"},     {0x011B, "esc"}, {0x8600, "f12"},    {0x0837, "7"},
      {0x1500, "alt+y"},   {0x8100, "alt+0"}, {0x2C59, "0x2C59"}, {0x0000, "0x0000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyName(c.code), c.name);
    EXPECT_EQ(KeyCodeByName(c.name), c.code) << c.name;
  }
  EXPECT_EQ(KeyEventName(KeyEvent{0, 'B'}), "swap:B");
}

class KeyboardTest : public ::testing::Test {
 protected:
  // The script is assumed valid, since the result is dereferenced unchecked. Attaching registers
  // the INT 16h handler.
  void script(const char* text) {
    std::string error;
    keyboard.useScript(*ParseKeyScript(text, error));
    keyboard.attach(machine);
  }
  Regs call(uint8_t function) {
    Regs regs;
    regs.setAh(function);
    machine.int86x(0x16, regs);
    return regs;
  }
  Machine machine;
  Keyboard keyboard;
};

// The poll shows Y with ZF clear and consumes nothing, so the read 00h gets Y and 10h gets esc.
TEST_F(KeyboardTest, PollLeavesTheKeyAndReadTakesIt) {
  script("Y,esc");
  Regs polled = call(0x01);
  EXPECT_EQ(polled.flags & kZeroFlag, 0);
  EXPECT_EQ(polled.ax, 0x1559);
  EXPECT_EQ(call(0x00).ax, 0x1559);
  EXPECT_EQ(call(0x10).ax, 0x011B);
}

// The leading swap runs on the first read. Both swaps between y and n run, in order, on the second
// read.
TEST_F(KeyboardTest, SwapsRunWhenTheScriptReachesThem) {
  std::string swapped;
  keyboard.onSwap([&](char drive) { swapped.push_back(drive); });
  script("swap:A,y,swap:B,swap:A,n");
  EXPECT_EQ(call(0x00).ax, 0x1579);
  EXPECT_EQ(swapped, "A");
  EXPECT_EQ(call(0x00).ax, 0x316E);
  EXPECT_EQ(swapped, "ABA");
}

TEST_F(KeyboardTest, WhatTheScriptLeftUnusedIsNamed) {
  script("y,swap:A,alt+n,N,0x2C59");
  EXPECT_EQ(keyboard.scriptLeft(), "y,swap:A,alt+n,N,0x2C59");
  call(0x00);
  // The poll does run swap:A, which sits ahead of alt+n, so it drops out of what is left.
  call(0x01);  // a poll takes nothing
  EXPECT_EQ(keyboard.scriptLeft(), "alt+n,N,0x2C59");
  for (int i = 0; i < 3; ++i) call(0x00);
  EXPECT_EQ(keyboard.scriptLeft(), "");
}

TEST_F(KeyboardTest, UsedUpScriptEndsTheRunWhenAKeyIsNeeded) {
  script("y");
  call(0x00);
  // After the script is used up, a read and a poll both stop the run with kExitNoKey.
  for (uint8_t function : {0x00, 0x01}) {
    try {
      call(function);
      FAIL() << "function " << int(function) << " returned";
    } catch (const MachineStop& stop) {
      EXPECT_EQ(stop.exitCode, kExitNoKey);
    }
  }
}

// With neither useScript nor useSource, a read has no key to wait for.
TEST_F(KeyboardTest, NoScriptAndNoTerminalEndsTheRun) {
  keyboard.attach(machine);
  EXPECT_THROW(call(0x00), MachineStop);
}

}  // namespace
}  // namespace hv::machine
