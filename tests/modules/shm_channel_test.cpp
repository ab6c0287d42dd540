// The shared-memory channel on its own, reader and writer in one process: the header the reader lays out, who may
// create and attach, frames through many wraps (the writer never leaves fewer than 16 bytes at the end, so that a
// reader following the original cursor rule reads them too, and the reader takes the original writer's short tails),
// and the corrupt channels that must be refused rather than read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "Shm_Channel/Shm_Channel.h"
#include "log_capture.h"

namespace {

constexpr int64_t DATA_SIZE = 4096;
constexpr int64_t BEGIN = SHM_CHANNEL_HEADER_SIZE;
constexpr int64_t END = BEGIN + DATA_SIZE;

template <class T>
T at(const uint8_t *memory, int64_t offset) {
    T value{};
    std::memcpy(&value, memory + offset, sizeof value);
    return value;
}

template <class T>
void put(uint8_t *memory, int64_t offset, T value) {
    std::memcpy(memory + offset, &value, sizeof value);
}

class Shm_Channel_Test : public testing::Test {
protected:
    void TearDown() override {
        reader_release_channel(reader_);
        writer_disconnect(writer_);
        shm_unlink(name_.c_str());
    }

    void open_both() {
        ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_)) << log_.text();
        ASSERT_TRUE(writer_connect(name_, writer_)) << log_.text();
    }

    // Sends a payload of `bytes` bytes whose first 8 hold `number`; false when there is no room.
    bool send(int64_t bytes, uint64_t number) {
        Write_Message message;
        if (!writer_reserve_message(writer_, bytes, message)) return false;
        std::memset(message.user_write_pointer, 0xAB, static_cast<size_t>(bytes));
        std::memcpy(message.user_write_pointer, &number, sizeof number);
        return writer_commit_message(writer_, message);
    }

    // The number of the next message, or -1 for none; -2 for an error.
    int64_t receive() {
        Read_Poll poll = reader_poll_for_message(reader_);
        if (poll.error) return -2;
        if (!poll.has_message) return -1;
        uint64_t number = at<uint64_t>(poll.message.user_read_pointer, 0);
        EXPECT_TRUE(reader_done_with_message(poll.message));
        return static_cast<int64_t>(number);
    }

    uint8_t *shared() { return reader_.mapping.memory(); }
    int64_t write_cursor() { return at<int64_t>(shared(), 192); }
    int64_t read_cursor() { return at<int64_t>(shared(), 128); }

    Log_Capture log_;
    std::string name_ = "/kez_shm_channel_test_" + std::to_string(getpid());
    Read_Channel reader_;
    Write_Channel writer_;
};

} // namespace

TEST_F(Shm_Channel_Test, ReaderLaysOutItsHeaderAndWriterMarksItsPresence) {
    open_both();
    const uint8_t *memory = shared();
    EXPECT_EQ(0, std::memcmp(memory, "ShmC", 4));
    const uint32_t words[] = {1, 2, 0, 64, 128, 256, 0};
    for (int i = 0; i < 7; i++) EXPECT_EQ(words[i], at<uint32_t>(memory, 4 + 4 * i)) << i;
    EXPECT_EQ(4352, at<int64_t>(memory, 32));
    EXPECT_EQ(4096, at<int64_t>(memory, 40));
    EXPECT_EQ(0, std::memcmp(memory + 64, "ShmP", 4));
    EXPECT_EQ(256, read_cursor());
    EXPECT_EQ(256, write_cursor());

    struct stat status {};
    int fd = shm_open(name_.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, fstat(fd, &status));
    close(fd);
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_EQ(4352, status.st_size);

    // Created again (a restarted reader): the cursors start over and what was left is dropped.
    ASSERT_TRUE(send(100, 1));
    ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_));
    EXPECT_EQ(256, write_cursor());
    EXPECT_EQ(-1, receive());
}

TEST_F(Shm_Channel_Test, ObjectsOthersCouldReachAreRefused) {
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {{"open to everyone", 0666, geteuid()}, {"readable by the group", 0640, geteuid()},
                          {"another user's", 0600, 65534}};
    for (const Case &c : cases) {
        shm_unlink(name_.c_str());
        int fd = shm_open(name_.c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, fchmod(fd, c.mode));
        if (c.owner != geteuid() && fchown(fd, c.owner, c.owner) != 0) {
            close(fd);
            continue;  // not allowed to give the object away: nothing to check
        }
        close(fd);
        EXPECT_FALSE(reader_create_channel(name_, DATA_SIZE, reader_)) << c.what;
        EXPECT_FALSE(reader_.mapping.is_mapped()) << c.what;
        if (c.owner != geteuid()) {
            // Nor does a writer attach to another user's channel.
            int own = shm_open(name_.c_str(), O_RDWR, 0);
            ASSERT_GE(own, 0);
            ASSERT_EQ(0, ftruncate(own, 4352));
            Shm_Channel_Header header;
            header.full_memory_region_size_in_bytes = 4352;
            header.data_size_in_bytes = 4096;
            ASSERT_EQ(48, pwrite(own, &header, sizeof header, 0));
            close(own);
            EXPECT_FALSE(writer_connect(name_, writer_)) << log_.text();
        }
    }
}

TEST_F(Shm_Channel_Test, WriterAttachesOnlyToAChannelItsSizeCovers) {
    EXPECT_FALSE(writer_connect(name_, writer_));  // none yet: never created by the writer
    EXPECT_NE(0, shm_unlink(name_.c_str()));
    EXPECT_FALSE(writer_connect("no_slash", writer_));

    ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_));
    struct Case {
        const char *what;
        int64_t offset;
        int64_t value;
        int width;
    };
    const Case cases[] = {{"full size past the object", 32, 1 << 20, 8},
                          {"data size disagreeing with the full size", 40, 8192, 8},
                          {"another magic", 0, 0x12345678, 4},
                          {"another version", 4, 2, 4},
                          {"data elsewhere", 24, 512, 4}};
    for (const Case &c : cases) {
        ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_));
        if (c.width == 8)
            put<int64_t>(shared(), c.offset, c.value);
        else
            put<uint32_t>(shared(), c.offset, static_cast<uint32_t>(c.value));
        EXPECT_FALSE(writer_connect(name_, writer_)) << c.what;
    }
    ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_));
    EXPECT_TRUE(writer_connect(name_, writer_));
    EXPECT_TRUE(writer_channel_is_current(writer_));

    // The reader creates its channel again, smaller: the writer must attach afresh before it writes.
    ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE / 2, reader_));
    EXPECT_FALSE(writer_channel_is_current(writer_));
    ASSERT_TRUE(reader_create_channel(name_, DATA_SIZE, reader_));
    EXPECT_TRUE(writer_channel_is_current(writer_));
}

// Frames of the hub's sizes (49, 57 and 155 bytes) and odd ones, read as they come and while the reader lags: each
// arrives once, in order, and no frame ever ends fewer than 16 bytes before the end of the data area.
TEST_F(Shm_Channel_Test, FramesWrapInOrderAndNeverLeaveAShortTail) {
    open_both();
    const std::vector<int64_t> payloads = {33, 41, 139, 8, 200, 17, 33, 41};
    uint64_t sent = 0;
    int64_t next = 0;
    int64_t wraps = 0;
    for (int round = 0; round < 400; round++) {
        const int lag = round % 7;  // frames written before the reader catches up
        for (int i = 0; i <= lag; i++) {
            const int64_t before = write_cursor();
            if (!send(payloads[(sent + round) % payloads.size()], sent)) break;
            sent++;
            if (write_cursor() < before) wraps++;
            const int64_t left = END - write_cursor();
            ASSERT_TRUE(left == DATA_SIZE || left >= 16) << "write cursor " << write_cursor();
        }
        for (int64_t number; (number = receive()) >= 0;) ASSERT_EQ(next++, number);
        ASSERT_EQ(static_cast<int64_t>(sent), next);
        ASSERT_EQ(read_cursor(), write_cursor());
    }
    EXPECT_GT(wraps, 20);
}

// A reader that follows the original rule (after a frame with fewer than 16 bytes behind it, read on at the start)
// still reads this writer's frames exactly once: the writer never ends a frame there.
TEST_F(Shm_Channel_Test, ReaderOfTheOriginalRuleReadsEveryFrameOnce) {
    open_both();
    int64_t cursor = BEGIN;
    auto original_reader_next = [&]() -> int64_t {
        const int64_t written = write_cursor();
        if (cursor == written) return -1;
        if (at<uint64_t>(shared(), cursor) == SHM_CHANNEL_WRAP_MARKER) cursor = BEGIN;
        EXPECT_EQ(SHM_CHANNEL_FRAME_MAGIC, at<uint64_t>(shared(), cursor));
        const int64_t length = at<int64_t>(shared(), cursor + 8);
        const int64_t number = at<int64_t>(shared(), cursor + 16);
        cursor = END - (cursor + length) < 16 ? BEGIN : cursor + length;
        put<int64_t>(shared(), 128, cursor);
        return number;
    };
    uint64_t sent = 0;
    int64_t next = 0;
    for (int round = 0; round < 300; round++) {
        for (int i = 0; i < 3 && send(i == 1 ? 41 : 33, sent); i++) sent++;
        for (int64_t number; (number = original_reader_next()) >= 0;) ASSERT_EQ(next++, number);
        ASSERT_EQ(static_cast<int64_t>(sent), next);
    }
}

// A writer that follows the original rule leaves 1 to 15 bytes at the end without a marker and goes on at the start;
// the reader wraps there by itself and never reads an old frame again.
TEST_F(Shm_Channel_Test, ReaderTakesTheOriginalWritersShortTails) {
    open_both();
    int64_t short_tails = 0;
    auto original_writer_send = [&](int64_t payload, uint64_t number) {
        const int64_t total = 16 + payload;
        const int64_t read = read_cursor();
        const int64_t write = write_cursor();
        int64_t offset = write;
        if (write < read || END - write < total) {
            if (write >= read) {
                offset = BEGIN;
                if (END - write >= 16) put<uint64_t>(shared(), write, SHM_CHANNEL_WRAP_MARKER);
            }
            if (read - offset - 1 < total) return false;
        }
        put<uint64_t>(shared(), offset + 16, number);
        put<uint64_t>(shared(), offset, SHM_CHANNEL_FRAME_MAGIC);
        put<int64_t>(shared(), offset + 8, total);
        put<int64_t>(shared(), 192, offset + total);
        const int64_t left = END - (offset + total);
        if (left > 0 && left < 16) short_tails++;
        return true;
    };
    uint64_t sent = 0;
    int64_t next = 0;
    for (int round = 0; round < 600; round++) {
        if (original_writer_send(round % 3 == 0 ? 41 : 33, sent)) sent++;
        for (int64_t number; (number = receive()) >= 0;) ASSERT_EQ(next++, number);
        ASSERT_EQ(static_cast<int64_t>(sent), next);
    }
    EXPECT_GT(short_tails, 0);
}

TEST_F(Shm_Channel_Test, FullRingRefusesWithoutWritingAnything) {
    open_both();
    int sent = 0;
    while (send(139, sent)) sent++;
    EXPECT_EQ(26, sent);  // 26 x 155 = 4,030 of 4,096 bytes
    const int64_t cursor = write_cursor();
    EXPECT_EQ(0u, at<uint64_t>(shared(), cursor));  // no wrap marker left behind
    EXPECT_FALSE(send(DATA_SIZE, 0));
    // A frame before the reader must end a byte before it: one frame's room at the start is not enough.
    EXPECT_EQ(0, receive());
    EXPECT_FALSE(send(139, 26));
    EXPECT_EQ(1, receive());
    EXPECT_TRUE(send(139, 26));
    EXPECT_EQ(SHM_CHANNEL_WRAP_MARKER, at<uint64_t>(shared(), cursor));
}

TEST_F(Shm_Channel_Test, CorruptChannelsAreErrorsAndMoveNothing) {
    struct Case {
        const char *what;
        int64_t offset;
        uint64_t value;
    };
    // Each applied to a channel holding one 49-byte frame at 256 (write cursor 305).
    const Case cases[] = {{"length 8", 264, 8},
                          {"length past the written part", 264, 50},
                          {"length past the data area", 264, 1 << 20},
                          {"unknown tag", 256, 0x1122334455667788},
                          {"wrap marker at the start", 256, SHM_CHANNEL_WRAP_MARKER},
                          {"write cursor past the data area", 192, END + 8},
                          {"write cursor before the data area", 192, 8}};
    for (const Case &c : cases) {
        open_both();
        ASSERT_TRUE(send(33, 0));
        put<uint64_t>(shared(), c.offset, c.value);
        Read_Poll poll = reader_poll_for_message(reader_);
        EXPECT_TRUE(poll.error) << c.what;
        EXPECT_FALSE(poll.has_message) << c.what;
        EXPECT_EQ(BEGIN, reader_.read_cursor) << c.what;
        EXPECT_EQ(BEGIN, read_cursor()) << c.what;
    }
    // A wrap marker where the writer has not wrapped (the write cursor is ahead of it).
    open_both();
    ASSERT_TRUE(send(33, 0));
    ASSERT_EQ(0, receive());
    put<uint64_t>(shared(), 305, SHM_CHANNEL_WRAP_MARKER);
    put<int64_t>(shared(), 192, 400);
    EXPECT_TRUE(reader_poll_for_message(reader_).error);

    // The reader's cursor is its own: a peer rewriting it changes nothing.
    open_both();
    ASSERT_TRUE(send(33, 7));
    put<int64_t>(shared(), 128, 4000);
    EXPECT_EQ(7, receive());
    EXPECT_EQ(-1, receive());
}
