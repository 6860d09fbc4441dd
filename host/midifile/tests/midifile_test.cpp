// The MIDI file reader on valid files of every kind it reads, on damaged
// and hostile files (fixtures/, each named after what it shows), and the
// writer read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "midifile/midi_file.h"

namespace midifile_test {
namespace {

using midifile::EventKind;
using ::testing::HasSubstr;

// The directory comes from a macro the build defines. The refusal tests compare this exact string
// with the path quoted in the error, so the way it is joined matters there.
std::string fixture(const std::string& name) {
  return std::string(MIDIFILE_FIXTURES_DIR) + "/" + name;
}

// The channel messages of a file, as (seconds, status, data1, data2).
struct Note {
  double seconds;
  int status;
  int data1;
  int data2;
};

// Keeps the order of file.events but leaves out meta events, SysEx and escapes, so an index into
// the result matches an index into file.events only while nothing but channel messages comes
// before it.
std::vector<Note> channelMessages(const midifile::File& file) {
  std::vector<Note> notes;
  for (const midifile::Event& event : file.events) {
    if (event.kind == EventKind::Channel) {
      notes.push_back({event.seconds, event.status, event.data1, event.data2});
    }
  }
  return notes;
}

TEST(MidiFileRead, RunningStatusContinuesTheMessageBefore) {
  const midifile::File file =
      midifile::read(fixture("format-0-running-status.mid"));
  EXPECT_EQ(file.format, 0);
  EXPECT_EQ(file.ticksPerQuarter, 480);
  const std::vector<Note> notes = channelMessages(file);
  // ASSERT rather than EXPECT, because the loop below indexes the notes: with a wrong count the
  // test has to stop before it reads past the end.
  ASSERT_EQ(notes.size(), 4u);
  const int expected[][3] = {
      {0x90, 60, 100}, {0x90, 64, 100}, {0x90, 60, 0}, {0x90, 64, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(notes[i].status, expected[i][0]) << i;
    EXPECT_EQ(notes[i].data1, expected[i][1]) << i;
    EXPECT_EQ(notes[i].data2, expected[i][2]) << i;
  }
  // 480 ticks are one quarter in this file, and without a tempo event the reader counts 120
  // quarters a minute, half a second each.
  EXPECT_DOUBLE_EQ(notes[2].seconds, 0.5);  // 480 ticks at 120 a minute
  ASSERT_EQ(file.events.back().kind, EventKind::Meta);
  EXPECT_EQ(file.events.back().metaType, midifile::kMetaEndOfTrack);
}

// A tempo in one track times the notes of another: 120 a minute for the
// first 960 ticks (one second), then 60.
TEST(MidiFileRead, TempoChangesInAnyTrackGiveTheSeconds) {
  const midifile::File file =
      midifile::read(fixture("format-1-tempo-change.mid"));
  EXPECT_EQ(file.format, 1);
  EXPECT_EQ(file.trackCount, 2);
  const std::vector<Note> notes = channelMessages(file);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_DOUBLE_EQ(notes[0].seconds, 0.0);
  // At 480 ticks a quarter the first 960 ticks take 1 s. The other 960 are two quarters at 60 a
  // minute, 2 s more, which gives 3.0. The next note is again 960 ticks on, so 5.0.
  EXPECT_DOUBLE_EQ(notes[1].seconds, 3.0);  // tick 1920
  EXPECT_DOUBLE_EQ(notes[2].seconds, 5.0);  // tick 2880
  // The events of both tracks come back as one list in time order. Equal ticks are allowed, since
  // events of different tracks may coincide.
  for (size_t i = 1; i < file.events.size(); ++i) {
    EXPECT_LE(file.events[i - 1].tick, file.events[i].tick) << i;
  }
}

TEST(MidiFileRead, FormatTwoPlaysItsPatternsOneAfterTheOther) {
  const midifile::File file =
      midifile::read(fixture("format-2-two-patterns.mid"));
  // The second pattern's times continue from the end of the first, so its first note is at 0.5 s
  // and not back at 0.
  const std::vector<Note> notes = channelMessages(file);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].data1, 60);
  EXPECT_DOUBLE_EQ(notes[1].seconds, 0.5);
  EXPECT_EQ(notes[2].data1, 62);
  EXPECT_DOUBLE_EQ(notes[2].seconds, 0.5);  // where the first one ended
  EXPECT_DOUBLE_EQ(notes[3].seconds, 1.0);
}

TEST(MidiFileRead, SmpteTimeCountsTicksOfAFrame) {
  const midifile::File file = midifile::read(fixture("smpte-25-frames.mid"));
  // A zero here goes with SMPTE time: the length of a tick then comes from the two frame fields
  // instead of from a tempo.
  EXPECT_EQ(file.ticksPerQuarter, 0);
  EXPECT_EQ(file.framesPerSecond, 25);
  EXPECT_EQ(file.ticksPerFrame, 40);
  const std::vector<Note> notes = channelMessages(file);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].status, 0x80);
  EXPECT_EQ(notes[1].data2, 0x40);
  // 25 frames of 40 ticks make 1000 ticks a second, so one second is tick 1000.
  EXPECT_DOUBLE_EQ(notes[1].seconds, 1.0);
}

TEST(MidiFileRead, SysExAndEscapesKeepTheirBytes) {
  const midifile::File file = midifile::read(fixture("f7-escape.mid"));
  ASSERT_EQ(file.events.size(), 5u);
  struct Expected {
    EventKind kind;
    std::vector<uint8_t> bytes;
  };
  // Payloads without the status byte and length that introduce them in the file. The 0xf7 in the
  // first escape is kept because it is part of that escape's data.
  const Expected expected[] = {{EventKind::SysEx, {0x7e, 0x7f, 0x09}},
                               {EventKind::Escape, {0x01, 0xf7}},
                               {EventKind::Escape, {0xf8}}};
  for (size_t i = 0; i < 3; ++i) {
    const midifile::Event& event = file.events[i];
    EXPECT_EQ(event.kind, expected[i].kind) << i;
    // An event carries only the size of its payload; the bytes are reached through the file, which
    // therefore has to outlive their use. The copy lets whole vectors be compared.
    const std::vector<uint8_t> bytes(file.payload(event),
                                     file.payload(event) + event.payloadSize);
    EXPECT_EQ(bytes, expected[i].bytes) << i;
  }
  EXPECT_EQ(file.events[1].tick, 16u);
  EXPECT_EQ(file.events[3].kind, EventKind::Channel);
  EXPECT_EQ(file.events[3].status, 0x90);
}

// Files that bend the rules but say plainly what they mean.
struct ReadCase {
  const char* file;
  // At least 1 in every case: the test calls back() on the messages, which an empty list does not
  // allow.
  size_t channelMessages;
  double lastSeconds;  // of the last channel message
};

// Adds nothing to the base class; it gives these cases a suite name of their own, apart from the
// refused files.
class MidiFileLenientTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MidiFileLenientTest, IsRead) {
  const midifile::File file = midifile::read(fixture(GetParam().file));
  const std::vector<Note> notes = channelMessages(file);
  ASSERT_EQ(notes.size(), GetParam().channelMessages);
  EXPECT_DOUBLE_EQ(notes.back().seconds, GetParam().lastSeconds);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MidiFileLenientTest,
                         ::testing::Values(
                             // The track ends with its chunk.
                             ReadCase{"no-end-of-track.mid", 2, 0.5},
                             // 0x0FFFFFFF ticks at 480 a half second.
                             ReadCase{"huge-delta.mid", 1, 268435455.0 / 960.0},
                             ReadCase{"unknown-chunk-between-tracks.mid", 3,
                                      0.5},
                             ReadCase{"bytes-after-end-of-track.mid", 2, 0.5},
                             ReadCase{"running-status-after-meta.mid", 2, 0.0}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique. "huge-delta.mid" becomes
                           // "huge_delta", so two fixtures may not differ only in their extension
                           // or in '-' against '_'.
                           std::string name = info.param.file;
                           name = name.substr(0, name.find('.'));
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

struct BadCase {
  const char* file;
  // It may stop before the end of the real message, because the test looks for a substring.
  const char* message;  // what the error says after the file's name
};

class MidiFileRefusedTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MidiFileRefusedTest, WithAClearError) {
  const std::string path = fixture(GetParam().file);
  try {
    // Reading has to throw, so getting past this call is the failure. An exception of another type
    // is not caught below and fails the test through GoogleTest.
    midifile::read(path);
    ADD_FAILURE() << "read " << path;
  } catch (const midifile::Error& error) {
    // Joining the path and the message into one string also checks that the reason follows
    // directly after the quoted name.
    EXPECT_THAT(error.what(), HasSubstr("cannot read MIDI file \"" + path +
                                        "\": " + GetParam().message));
  }
}

// Byte positions count from 0 at the start of the file. A header chunk takes 14 bytes (4 of name,
// 4 of length, 6 of data), so byte 14 is where the first track chunk begins and byte 22, after
// that chunk's own 8-byte header, is its first event's delta time.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, MidiFileRefusedTest,
    ::testing::Values(
        BadCase{"not-a-midi-file.mid",
                "not a Standard MIDI File (it does not begin with \"MThd\")"},
        BadCase{"truncated-header.mid",
                "the file ends inside its header chunk (10 bytes)"},
        BadCase{"header-length-past-file.mid",
                "the header chunk declares 100 bytes; the file holds 27"},
        BadCase{"track-length-past-file.mid",
                "byte 14: the chunk \"MTrk\" declares 2147483632 bytes, and "
                "the file holds 13 after its header"},
        BadCase{"fewer-tracks-than-declared.mid",
                "the header declares 3 tracks, and the file ends after 1"},
        BadCase{"meta-length-past-chunk.mid",
                "track 1, byte 22: meta event 0x01 of 64 bytes runs past the "
                "end of its track chunk (3 bytes are left)"},
        BadCase{"sysex-overlapping-next-track.mid",
                "track 1, byte 22: SysEx event of 10 bytes runs past the end "
                "of its track chunk (2 bytes are left)"},
        BadCase{"escape-length-past-chunk.mid",
                "track 1, byte 22: F7 escape of 268435455 bytes runs past the "
                "end of its track chunk (1 bytes are left)"},
        BadCase{"truncated-in-a-note.mid",
                "track 1, byte 22: the track ends inside the message 0x90"},
        BadCase{"delta-without-event.mid",
                "track 1, byte 31: the track ends after a delta time, before "
                "its event"},
        BadCase{"delta-of-five-bytes.mid",
                "track 1, byte 22: a delta time of more than four bytes"},
        BadCase{"data-byte-without-status.mid",
                "track 1, byte 22: data byte 0x3C where an event begins, with "
                "no running status to continue"},
        BadCase{"running-status-after-sysex.mid",
                "track 1, byte 30: data byte 0x3E where an event begins"},
        BadCase{"status-byte-inside-a-note.mid",
                "track 1, byte 22: byte 0x90 inside the message 0x90"},
        BadCase{"system-message-in-a-track.mid",
                "track 1, byte 22: status byte 0xF2 (a system message) cannot "
                "stand alone in a track; it belongs in an F7 escape"},
        BadCase{"tempo-of-two-bytes.mid",
                "track 1, byte 22: tempo event of 2 bytes (a tempo has 3)"},
        BadCase{"division-of-zero.mid", "a division of 0 ticks a quarter note"},
        BadCase{"smpte-23-frames.mid",
                "SMPTE time of 23 frames a second (it is 24, 25, 29 or 30)"},
        BadCase{"format-3.mid",
                "format 3 (MIDI files are of format 0, 1 or 2)"},
        BadCase{"format-0-with-two-tracks.mid",
                "a format-0 file holds one track, and this header declares "
                "2"}),
    [](const auto& info) {
      // The same renaming as for the files that are read, with the same need for unique names.
      std::string name = info.param.file;
      name = name.substr(0, name.find('.'));
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

// Every fixture cut short at every length, and with every byte flipped,
// either reads or is refused: nothing else can happen.
TEST(MidiFileRead, EveryPrefixAndFlippedByteOfEveryFixtureIsReadOrRefused) {
  for (const auto& entry :
       std::filesystem::directory_iterator(MIDIFILE_FIXTURES_DIR)) {
    if (entry.path().extension() != ".mid") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // Runs from the empty input up to and including the whole file. With the flips below, a
    // fixture of n bytes is parsed 2n + 1 times.
    for (size_t size = 0; size <= bytes.size(); ++size) {
      try {
        // There is no expectation on the result. The test fails if anything but midifile::Error is
        // thrown, or if the parser crashes or never returns.
        midifile::parse(bytes.data(), size);
      } catch (const midifile::Error&) {
      }
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
      // A fresh copy each time, so that exactly one byte differs from the fixture.
      std::vector<uint8_t> flipped = bytes;
      // Inverts all eight bits, which also turns a status byte into a data byte and back: 0x90
      // becomes 0x6f.
      flipped[at] ^= 0xff;
      try {
        midifile::parse(flipped.data(), flipped.size());
      } catch (const midifile::Error&) {
      }
    }
  }
}

TEST(MidiFileRead, MoreEventsThanTheLimitAreRefused) {
  std::vector<midifile::ChannelMessage> messages(20, {0, 0x90, 60, 100});
  const std::vector<uint8_t> bytes = midifile::encode(messages, 960);
  midifile::ReadLimits limits;
  limits.maxEvents = 21;  // the notes and End-of-Track
  EXPECT_EQ(midifile::parse(bytes.data(), bytes.size(), limits).events.size(),
            21u);
  // One too few, so the 20 notes fit and End-of-Track is the event refused. Each note takes 4
  // bytes (delta 0, status, two data bytes) from byte 22 on, and 22 + 20 * 4 = 102 is the position
  // the error names.
  limits.maxEvents = 20;
  try {
    midifile::parse(bytes.data(), bytes.size(), limits);
    ADD_FAILURE() << "read more events than the limit";
  } catch (const midifile::Error& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("track 1, byte 102: more than 20 events; larger "
                          "files are not read"));
  }
}

TEST(MidiFileRead, AFolderOrAMissingFileIsRefused) {
  EXPECT_THROW(midifile::read(MIDIFILE_FIXTURES_DIR), midifile::Error);
  EXPECT_THROW(midifile::read(fixture("no-such-file.mid")), midifile::Error);
  // Needs no ADD_FAILURE after the read: the EXPECT_THROW above already shows that a folder
  // throws. This part checks the wording.
  try {
    midifile::read(MIDIFILE_FIXTURES_DIR);
  } catch (const midifile::Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("it is a folder"));
  }
}

// What render writes: 960 ticks a quarter, one track, full status bytes.
TEST(MidiFileWrite, WritesAFormatZeroFileByteForByte) {
  const std::vector<uint8_t> bytes =
      midifile::encode({{0, 0x90, 60, 100},
                        {960, 0x90, 60, 0},
                        {960, 0xc3, 5, 0},
                        {960 + 200, 0xe0, 0, 64}},
                       960);
  // The track length is 4 + 5 + 3 + 5 + 4 = 21. Deltas are written seven bits to a byte, high part
  // first, with the top bit set on all but the last: 960 = 7 * 128 + 64 gives 0x87 0x40, and 200 =
  // 1 * 128 + 72 gives 0x81 0x48. The program change 0xc3 has one data byte, so its data2 is not
  // written.
  const std::vector<uint8_t> expected = {
      'M',  'T',  'h',  'd', 0,  0, 0, 6,  0, 0, 0, 1, 0x03, 0xc0,  // header
      'M',  'T',  'r',  'k', 0,  0, 0, 21,                          // track
      0x00, 0x90, 60,   100,                                        //
      0x87, 0x40, 0x90, 60,  0,                                     // 960 ticks
      0x00, 0xc3, 5,                                                // one byte
      0x81, 0x48, 0xe0, 0,   64,                                    // 200 ticks
      0x00, 0xff, 0x2f, 0x00};                                      // End
  EXPECT_EQ(bytes, expected);
}

TEST(MidiFileWrite, WhatIsWrittenReadsBack) {
  std::vector<midifile::ChannelMessage> messages;
  // Square ticks make the gaps grow, from 1 up to 999 * 999 - 998 * 998 = 1997, so both one-byte
  // and two-byte deltas occur. The statuses go through all 16 channels, and some velocities are 0.
  for (uint32_t i = 0; i < 1000; ++i) {
    messages.push_back({i * i, static_cast<uint8_t>(0x90 | (i % 16)),
                        static_cast<uint8_t>(i % 128),
                        static_cast<uint8_t>(i % 100)});
  }
  // Comes 0x0fffffff ticks after the last message of the loop, the longest delta four bytes can
  // hold. Status 0xd1 has a single data byte, so data2 must be 0 here to compare equal after
  // reading.
  messages.push_back({0x0fffffffu + 999u * 999u, 0xd1, 7, 0});
  const std::vector<uint8_t> bytes = midifile::encode(messages, 960);
  const midifile::File file = midifile::parse(bytes.data(), bytes.size());
  const std::vector<Note> notes = channelMessages(file);
  ASSERT_EQ(notes.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    // The same index serves both lists because no tempo was asked for: the channel messages come
    // first and End-of-Track follows them.
    EXPECT_EQ(file.events[i].tick, messages[i].tick) << i;
    EXPECT_EQ(notes[i].status, messages[i].status) << i;
    EXPECT_EQ(notes[i].data1, messages[i].data1) << i;
    EXPECT_EQ(notes[i].data2, messages[i].data2) << i;
    // 960 ticks a quarter at the default 120 quarters a minute are 1920 ticks a second.
    EXPECT_DOUBLE_EQ(notes[i].seconds,
                     static_cast<double>(messages[i].tick) / 1920.0);
  }
}

TEST(MidiFileWrite, RefusesWhatAFileCannotHold) {
  struct Case {
    std::vector<midifile::ChannelMessage> messages;
    const char* message;
  };
  // Messages are numbered from 0. 0x10000000 is one tick more than a four-byte delta can hold;
  // 0xf8 lies above the channel statuses, which run from 0x80 to 0xef, and 0x3c below them is a
  // data byte.
  const Case cases[] = {
      {{{10, 0x90, 1, 1}, {9, 0x90, 1, 0}},
       "message 1 at tick 9 comes after tick 10"},
      {{{0x10000000, 0x90, 1, 1}},
       "message 0 comes 268435456 ticks after the one before it"},
      {{{0, 0xf8, 0, 0}}, "message 0 is not a channel message"},
      {{{0, 0x3c, 0, 0}}, "message 0 is not a channel message"},
  };
  for (const Case& c : cases) {
    try {
      midifile::encode(c.messages, 960);
      ADD_FAILURE() << c.message;
    } catch (const midifile::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.message));
    }
  }
  // The division has to be from 1 to 0x7fff. In 0x8000 the top bit is set, which in the header
  // means SMPTE time instead of ticks a quarter.
  EXPECT_THROW(midifile::encode({}, 0), midifile::Error);
  EXPECT_THROW(midifile::encode({}, 0x8000), midifile::Error);
}

// What a DAW needs of render's file: the tempo first, no note left hanging
// where the track ends, and the track as long as the render.
TEST(MidiFileWrite, ATrackWithItsTempoEndsWithEveryNoteReleased) {
  midifile::TrackOptions options;
  options.microsecondsPerQuarter = 666667;  // 90 a minute
  // Later than the last message at tick 700 and equal to no message's tick, so whatever channel
  // message is found at 4000 below was added by the writer.
  options.endTick = 4000;
  options.releaseSoundingNotes = true;
  // Presses are counted for each channel and note. Note 67 goes 1, 2, 1 and still needs one
  // release; note 60 is back at 0 and needs none; the stray release of 72 must not lead to
  // another.
  const std::vector<uint8_t> bytes = midifile::encode(
      {{0, 0x90, 60, 100},     // released by a note-on of velocity 0
       {100, 0x93, 64, 90},    // held on channel 4
       {200, 0x90, 67, 80},    // pressed twice, released once
       {300, 0x90, 67, 80},    //
       {400, 0x90, 60, 0},     //
       {500, 0x80, 67, 10},    //
       {600, 0x80, 72, 10},    // a release of nothing held
       {700, 0x90, 48, 100}},  // pressed last
      960, options);
  const midifile::File file = midifile::parse(bytes.data(), bytes.size());
  ASSERT_FALSE(file.events.empty());
  const midifile::Event& tempo = file.events.front();
  ASSERT_EQ(tempo.kind, EventKind::Meta);
  EXPECT_EQ(tempo.metaType, midifile::kMetaTempo);
  EXPECT_EQ(tempo.tick, 0u);
  ASSERT_EQ(tempo.payloadSize, 3u);
  const uint8_t* value = file.payload(tempo);
  // The tempo is stored high byte first: 666667 is 0x0a 0x2c 0x2b, or 10 * 65536 + 44 * 256 + 43.
  EXPECT_EQ((value[0] << 16) | (value[1] << 8) | value[2], 666667);

  std::vector<midifile::Event> releases;
  for (const midifile::Event& event : file.events) {
    if (event.kind == EventKind::Channel && event.tick == 4000) {
      releases.push_back(event);
    }
  }
  // By channel, then note: 48 and 67 on channel 1, 64 on channel 4.
  ASSERT_EQ(releases.size(), 3u);
  // The added releases are real note-offs, 0x80 plus the channel, even though the input also
  // releases with a note-on of velocity 0. The press 0x93 is thus answered by 0x83.
  const int expected[][2] = {{0x80, 48}, {0x80, 67}, {0x83, 64}};
  for (size_t i = 0; i < releases.size(); ++i) {
    EXPECT_EQ(releases[i].status, expected[i][0]) << i;
    EXPECT_EQ(releases[i].data1, expected[i][1]) << i;
    EXPECT_EQ(releases[i].data2, 64) << i;
  }
  const midifile::Event& end = file.events.back();
  ASSERT_EQ(end.kind, EventKind::Meta);
  EXPECT_EQ(end.metaType, midifile::kMetaEndOfTrack);
  EXPECT_EQ(end.tick, 4000u);
  // 4000 ticks are 4000 / 960 quarters of 0.666667 s, about 2.778 s. This shows that the written
  // tempo, not the default, times the track.
  EXPECT_NEAR(end.seconds, 4000.0 / 960.0 * 0.666667, 1e-9);
}

TEST(MidiFileWrite, AnEndBeforeTheLastMessageEndsAtIt) {
  midifile::TrackOptions options;
  // Before the only message, at tick 50. End-of-Track cannot precede it, since a delta is never
  // negative, so the end moves to 50.
  options.endTick = 10;
  const std::vector<uint8_t> bytes =
      midifile::encode({{50, 0x90, 60, 100}}, 960, options);
  const midifile::File file = midifile::parse(bytes.data(), bytes.size());
  ASSERT_EQ(file.events.size(), 2u);  // no tempo, no release asked for
  EXPECT_EQ(file.events.back().tick, 50u);
}

TEST(MidiFileWrite, RefusesATempoOrAnEndAFileCannotHold) {
  midifile::TrackOptions slow;
  // One more than 0xffffff, the largest tempo that fits the event's three bytes.
  slow.microsecondsPerQuarter = 0x1000000;
  EXPECT_THROW(midifile::encode({}, 960, slow), midifile::Error);
  midifile::TrackOptions late;
  // With no messages the whole end tick becomes the delta of End-of-Track, one more than the
  // 0x0fffffff that four bytes hold.
  late.endTick = 0x10000000;
  try {
    midifile::encode({}, 960, late);
    ADD_FAILURE() << "an end 2^28 ticks late was written";
  } catch (const midifile::Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("268435456 ticks after"));
  }
}

TEST(MidiFileWrite, TemposInBeatsAMinuteBecomeMicrosecondsAQuarter) {
  // The result is 60000000 / bpm, rounded to the nearest: 174.5 gives 343839.54 and so 343840.
  // Zero, negative and NaN give the default of 120 a minute. The rest is held between 1 and
  // 0xffffff: 1 a minute would need 60000000, and 1e9 would round to 0.
  const std::pair<double, uint32_t> cases[] = {
      {120.0, 500000}, {90.0, 666667}, {60.0, 1000000},
      {0.0, 500000},   {-5.0, 500000}, {std::nan(""), 500000},
      {1.0, 0xffffff}, {1e9, 1},       {174.5, 343840},
  };
  for (const auto& [bpm, microseconds] : cases) {
    EXPECT_EQ(midifile::microsecondsPerQuarter(bpm), microseconds) << bpm;
  }
}

TEST(MidiFileWrite, AFailedWriteNamesTheFileAsked) {
  try {
    // The first path is the one opened, and the last argument is the name errors use. A caller can
    // thus write to a temporary file while its user reads the name that was asked for.
    midifile::writeBytes("/nonexistent-folder/.pending-x.mid", {1, 2, 3},
                         "out/x.mid");
    ADD_FAILURE() << "wrote into a missing folder";
  } catch (const midifile::Error& error) {
    EXPECT_THAT(error.what(),
                HasSubstr("cannot write the MIDI file \"out/x.mid\": "));
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("pending")));
  }
  // Where this device exists, opening it succeeds and writing reports a full disk, so this reaches
  // the failure after the open. No other name is given here, so the error names the path itself.
  if (std::filesystem::exists("/dev/full")) {
    try {
      midifile::writeBytes("/dev/full", std::vector<uint8_t>(100000, 0));
      ADD_FAILURE() << "a write to a full disk succeeded";
    } catch (const midifile::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr("/dev/full\": "));
    }
  }
}

TEST(MidiFileWrite, TicksOfSamplesAreExact) {
  struct Case {
    uint64_t sample;
    uint32_t rate;
    uint64_t tick;
  };
  // The tick is sample * 1920 / rate, rounded down: 22049 * 1920 / 44100 is 959.96 and gives 959.
  // The cases one sample before a whole tick would show rounding up, and 25 at 48000 would show a
  // floating-point result falling just below 1.
  const Case cases[] = {
      {0, 44100, 0},
      {22050, 44100, 960},
      {22049, 44100, 959},
      {25, 48000, 1},  // 25 / 48000 s is a tick exactly
      {86400ull * 768000ull, 768000, 86400ull * 1920ull},
      {86400ull * 768000ull - 1, 768000, 86400ull * 1920ull - 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(midifile::tickOfSample(c.sample, c.rate, 960), c.tick)
        << c.sample << " at " << c.rate;
  }
}

TEST(MidiFileWrite, TicksOfSamplesAtATempoAreExact) {
  struct Case {
    uint64_t sample;
    uint32_t rate;
    uint32_t tempo;  // microseconds a quarter
    uint64_t tick;
  };
  // The tick is sample * 960 * 1000000 / (rate * tempo), rounded down. For a day at 768000 the
  // product above the line is about 6.4e19, more than 64 bits hold (about 1.8e19), so the order of
  // the arithmetic matters. The last case is 4943847.95 before it is cut.
  const Case cases[] = {
      {44100, 44100, 1000000, 960},  // 60 a minute: a beat a second
      {44100, 44100, 666667, 1439},  // 1439.99928 at 90 a minute
      {44100, 44100, 666666, 1440},  // 1440.00144
      {22050, 44100, 500000, 960},   // as at the default tempo
      {22049, 44100, 500000, 959},   //
      {1, 768000, 1, 1250},          // the fastest tempo
      {86400ull * 768000ull, 768000, 500000, 86400ull * 1920ull},
      {86400ull * 768000ull - 1, 768000, 500000, 86400ull * 1920ull - 1},
      {86400ull * 1000ull, 1000, 0xffffff, 4943847},  // 86400 s, the slowest
  };
  for (const Case& c : cases) {
    EXPECT_EQ(midifile::tickOfSample(c.sample, c.rate, 960, c.tempo), c.tick)
        << c.sample << " at " << c.rate << ", " << c.tempo;
  }
}

}  // namespace
}  // namespace midifile_test
