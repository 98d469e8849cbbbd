/*
 * Holds fixed JSON texts as compile-time views over string literals, so using one copies nothing
 * and needs no setup at run time. The named views serve code that wants one size, and the array at
 * the end holds the same views for code that loops over them. An edit to a literal must keep both
 * its byte count and its member count.
 */
#pragma once
// Request bodies of the sizes the JSON comparison benchmark measures (14,
// 112, 407 and 1,960 bytes with 1, 5, 15 and 69 members), laid out as the
// encoder writes them and valid JSON for any parser; each begins with the
// member "key". The differential test reads them too.

#include <string_view>

namespace qm::test {

// The view's size leaves out the terminating zero, hence 14, yet data() may go to a parser that
// takes a C string, since the view spans a whole literal.
inline constexpr std::string_view BODY_14 = R"({"key": "abc"})";

// Adjacent raw literals join with nothing between them, so a break may fall inside a word: "br"
// and "own" make "brown".
inline constexpr std::string_view BODY_112 =
    R"({"key": "abc", "player": "alice", "room": 12, "ready": true, "chat": "hi: the quick br)"
    R"(own fox jumps over the l"})";

// Only top-level members count towards the 15: "hp" and "mp" inside "stats" do not. The comma
// after "Brave" belongs to the string and starts no new member.
inline constexpr std::string_view BODY_407 =
    R"({"key": "abc", "player": "alice", "room": 12, "ready": true, "pos": [10, 20, 30], "spe)"
    R"(ed": 3.75, "team": "red", "score": -1234, "admin": false, "items": ["sword", "shield"])"
    R"(, "stats": {"hp": 100, "mp": 40}, "chat": "hello everyone, the quick brown fox jumps o)"
    R"(ver the lazy dog while the player", "level": 7, "ping": 23.5, "name": "Alice the Brave)"
    R"(, s gather in the great hall and wait for the next round to b"})";

// After "key", the kinds repeat every six fields: integer, decimal, true, array, object, string.
// Field n holds 37 * n - 500 as its integer, so field_07 is 259 - 500 = -241; arrays hold n to n +
// 2. The run stops at field_68, two into a round.
inline constexpr std::string_view BODY_1960 =
    R"({"key": "abc", "field_01": -463, "field_02": 2.06, "field_03": true, "field_04": [4, 5)"
    R"(, 6], "field_05": {"x": 5, "y": -5}, "field_06": "value number 6: the quick brown fox )"
    R"(jumps ov", "field_07": -241, "field_08": 8.24, "field_09": true, "field_10": [10, 11, )"
    R"(12], "field_11": {"x": 11, "y": -11}, "field_12": "value number 12: er the lazy dog wh)"
    R"(ile the pl", "field_13": -19, "field_14": 14.42, "field_15": true, "field_16": [16, 17)"
    R"(, 18], "field_17": {"x": 17, "y": -17}, "field_18": "value number 18: ayers gather in )"
    R"(the great ha", "field_19": 203, "field_20": 20.60, "field_21": true, "field_22": [22, )"
    R"(23, 24], "field_23": {"x": 23, "y": -23}, "field_24": "value number 24: ll and wait fo)"
    R"(r the next rou", "field_25": 425, "field_26": 26.78, "field_27": true, "field_28": [28)"
    R"(, 29, 30], "field_29": {"x": 29, "y": -29}, "field_30": "value number 30: nd to begin )"
    R"(the quick brown ", "field_31": 647, "field_32": 32.96, "field_33": true, "field_34": [)"
    R"(34, 35, 36], "field_35": {"x": 35, "y": -35}, "field_36": "value number 36: fox jumps )"
    R"(over the lazy dog ", "field_37": 869, "field_38": 38.14, "field_39": true, "field_40":)"
    R"( [40, 41, 42], "field_41": {"x": 41, "y": -41}, "field_42": "value number 42: while th)"
    R"(e players gather in ", "field_43": 1091, "field_44": 44.32, "field_45": true, "field_4)"
    R"(6": [46, 47, 48], "field_47": {"x": 47, "y": -47}, "field_48": "value number 48: the g)"
    R"(reat hall and wait for ", "field_49": 1313, "field_50": 50.50, "field_51": true, "fiel)"
    R"(d_52": [52, 53, 54], "field_53": {"x": 53, "y": -53}, "field_54": "value number 54: th)"
    R"(e next round to begin the", "field_55": 1535, "field_56": 56.68, "field_57": true, "fi)"
    R"(eld_58": [58, 59, 60], "field_59": {"x": 59, "y": -59}, "field_60": "value number 60: )"
    R"( quick brown fox jumps over", "field_61": 1757, "field_62": 62.86, "field_63": true, ")"
    R"(field_64": [64, 65, 66], "field_65": {"x": 65, "y": -65}, "field_66": "value number 66)"
    R"(:  the lazy dog while the pla", "field_67": 1979, "field_68": 68.04})";

// In ascending order of size.
inline constexpr std::string_view BODIES[] = {BODY_14, BODY_112, BODY_407, BODY_1960};

}  // namespace qm::test
