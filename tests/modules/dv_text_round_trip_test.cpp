// Every storage record reads back from its property text and from its CSV text as it was written.
#include <string>

#include <gtest/gtest.h>

#include "dv_test_values.h"
#include "log_capture.h"

namespace {

template <class T>
class Dv_Text_Round_Trip : public ::testing::Test {};
TYPED_TEST_SUITE(Dv_Text_Round_Trip, Dv_Storage_Record_Types);

TYPED_TEST(Dv_Text_Round_Trip, TextAndCsvReadBackWhatWasWritten) {
    Log_Capture log;
    const TypeParam value = dv_filled_value<TypeParam>();
    String_Builder sb;
    write_text(sb, value, "root");
    const std::string text = sb.take();
    TypeParam back{};
    int64_t offset = 0;
    ASSERT_TRUE(read_text(text, offset, back)) << text;
    // The reader has to stop exactly at the end, or a record stored after this one in the same
    // buffer would be misread.
    EXPECT_EQ(offset, static_cast<int64_t>(text.size()));
    // Comparing encodings needs no operator== on the record type.
    EXPECT_EQ(dv_encode(back), dv_encode(value)) << text;

    String_Builder csv;
    write_csv(csv, value);
    TypeParam csv_back{};
    int64_t csv_offset = 0;
    ASSERT_TRUE(read_csv(csv.view(), csv_offset, csv_back)) << csv.view();
    EXPECT_EQ(csv_offset, static_cast<int64_t>(csv.size()));
    EXPECT_EQ(dv_encode(csv_back), dv_encode(value)) << csv.view();
    // An unknown property is passed over with only a log line, so silence proves every written
    // name was recognised.
    EXPECT_TRUE(log.lines.empty());
}

} // namespace
