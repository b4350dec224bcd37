// Modifier texts and the operators that conditions and counted arrays evaluate, without traps.
#include <gtest/gtest.h>

#include "db_rows.h"

namespace geobridge {
namespace {

// A condition is a field id, an operator and an operand with blanks between them; "50248 =1" is
// refused for the missing one, while several blanks count as one. An f or F in front of the
// operator makes the operand a field id instead of a number. Operands may be hexadecimal (0x10
// gives 16) or negative.
TEST(ParsePresenceCondition, Texts)
{
    const struct {
        const wchar_t* text;
        bool ok;
        uint32_t field;
        int32_t op;
        int64_t operand;
        bool fieldOperand;
    } cases[] = {
        {L"50248 = 1", true, 50248, 2, 1, false},
        {L"50248 F>= 50249", true, 50248, 4, 50249, true},
        {L"50248   !%   0x10", true, 50248, 7, 16, false},
        {L"1 f!% 2", true, 1, 7, 2, true},
        {L"1 < -5", true, 1, 0, -5, false},
        {L"50248 =1", false, 0, 0, 0, false},
        {L"", false, 0, 0, 0, false},
        {L"1 = 2 3", false, 0, 0, 0, false},
        {L"1 == 2", false, 0, 0, 0, false},
        {L"1 + 2", false, 0, 0, 0, false},
        {L"1 = x", false, 0, 0, 0, false},
        {L"1 f 2", false, 0, 0, 0, false},
    };
    // The failure text is the index of the case, found by pointer difference. The output is
    // checked only after success.
    for (const auto& c : cases) {
        sModifierOperation out;
        EXPECT_EQ(ParsePresenceCondition(c.text, out), c.ok) << (&c - cases);
        if (c.ok) {
            EXPECT_EQ(out.fieldId, c.field);
            EXPECT_EQ(out.op, c.op);
            EXPECT_EQ(out.operand, c.operand);
            EXPECT_EQ(out.fieldOperand, c.fieldOperand);
        }
    }
}

// Operator numbers have their own meaning here: 0 is + in an array expression but < in a
// condition, so a parsed operation must go to the evaluator of its kind. Words such as MIN are
// read in either case.
TEST(ParseArrayExpression, Texts)
{
    const struct {
        const wchar_t* text;
        bool ok;
        int32_t op;
        bool fieldOperand;
    } cases[] = {
        {L"7 + 1", true, 0, false},  {L"7 - 1", true, 1, false},     {L"7 * 2", true, 2, false},
        {L"7 / 2", true, 3, false},  {L"7 % 2", true, 4, false},     {L"7 MIN 2", true, 5, false},
        {L"7 fmax 8", true, 6, true}, {L"7 < 2", false, 0, false},   {L"7 fmin", false, 0, false},
    };
    for (const auto& c : cases) {
        sModifierOperation out;
        EXPECT_EQ(ParseArrayExpression(c.text, out), c.ok) << (&c - cases);
        if (c.ok) {
            EXPECT_EQ(out.op, c.op);
            EXPECT_EQ(out.fieldOperand, c.fieldOperand);
        }
    }
}

// Operators 6 and 7 test for divisible and not divisible, but both are false for divisor 0, so one
// is not simply the negation of the other. INT64_MIN with -1 needs care because the processor's
// division can trap on it; the remainder counts as 0. Operator numbers outside 0 to 7 give false.
TEST(CompareByOperator, TableIncludingZeroAndMinusOneDivisors)
{
    const struct {
        int64_t a;
        int32_t op;
        int64_t b;
        bool result;
    } cases[] = {
        {1, 0, 2, true},   {2, 0, 2, false},  {2, 1, 2, true},   {2, 2, 2, true},     {2, 3, 2, false},
        {3, 4, 2, true},   {3, 5, 3, false},  {6, 6, 3, true},   {7, 6, 3, false},    {7, 7, 3, true},
        {6, 7, 3, false},  {6, 6, 0, false},  {6, 7, 0, false},  {INT64_MIN, 6, -1, true},
        {INT64_MIN, 7, -1, false},            {-6, 6, 4, false}, {5, 8, 5, false},    {5, -1, 5, false},
        {INT64_MIN, 0, INT64_MAX, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareByOperator(c.a, c.op, c.b), c.result) << (&c - cases);
    }
}

// Sums, differences and products wrap around: INT64_MAX * 2 gives -2. Plain signed arithmetic
// would be undefined there. Division truncates toward zero, so -7 / 2 is -3 with remainder -1.
// INT64_MIN / -1 is refused because its quotient does not fit, yet its remainder is 0.
TEST(ApplyOperator, TableWithOverflowAndFailures)
{
    const struct {
        int64_t a;
        int32_t op;
        int64_t b;
        bool ok;
        int64_t result;
    } cases[] = {
        {2, 0, 3, true, 5},
        {2, 1, 3, true, -1},
        {2, 2, 3, true, 6},
        {7, 3, 2, true, 3},
        {-7, 3, 2, true, -3},
        {-7, 4, 2, true, -1},
        {7, 5, 2, true, 2},
        {7, 6, 2, true, 7},
        {7, 3, 0, false, 0},
        {7, 4, 0, false, 0},
        {INT64_MIN, 3, -1, false, 0},
        {INT64_MIN, 4, -1, true, 0},
        {INT64_MAX, 0, 1, true, INT64_MIN},
        {INT64_MIN, 1, 1, true, INT64_MAX},
        {INT64_MAX, 2, 2, true, -2},
        {INT64_MIN, 2, -1, true, INT64_MIN},
        {1, 7, 1, false, 0},
        {1, -1, 1, false, 0},
    };
    for (const auto& c : cases) {
        // The 99 is a marker that no successful case yields; finding it afterwards shows that a
        // failed call leaves the result untouched.
        int64_t result = 99;
        EXPECT_EQ(ApplyOperator(c.a, c.op, c.b, result), c.ok) << (&c - cases);
        EXPECT_EQ(result, c.ok ? c.result : 99) << (&c - cases);
    }
}

} // namespace
} // namespace geobridge
