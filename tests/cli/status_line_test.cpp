// What a person sees of a long run: the words and numbers of the status line and the
// summary, and a line that is drawn on a terminal only and always erased.
#include "cli/status_line.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/streams.h"

namespace {

using namespace std::chrono_literals;
using workflow::FixStop;

// Overriding isTerminal() is the sole difference from StringWriter, so the tests below can compare
// drawn and undrawn output through the same text().
class TerminalWriter : public testsupport::StringWriter {
 public:
  bool isTerminal() override { return true; }
};

TEST(ShortDuration, WritesTheLargestUnitsFirst) {
  struct Case {
    std::chrono::seconds elapsed;
    const char* want;
  };
  // Units after the first are padded to two digits: 3723 s is 1 h, 2 min and 3 s, so "1h02m03s". A
  // negative time reads as "0s", and hours never roll over into days.
  const Case cases[] = {{0s, "0s"},      {59s, "59s"},        {60s, "1m00s"},
                        {250s, "4m10s"}, {3600s, "1h00m00s"}, {3723s, "1h02m03s"},
                        {-5s, "0s"},     {100h, "100h00m00s"}};
  for (const Case& c : cases) EXPECT_EQ(c.want, cli::shortDuration(c.elapsed));
}

TEST(ShortBytes, WritesDecimalUnits) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  };
  // The unit changes at 1000, not 1024, and values from there on keep one decimal: 26214400 /
  // 1000000 gives "26.2 MB".
  const Case cases[] = {{0, "0 B"},         {999, "999 B"},      {1000, "1.0 kB"},
                        {25600, "25.6 kB"}, {1500000, "1.5 MB"}, {26214400, "26.2 MB"}};
  for (const Case& c : cases) EXPECT_EQ(c.want, cli::shortBytes(c.bytes));
}

// Builds an item with just the outcome fields set here; the rest keep their defaults. An empty job
// ID stands for a file that got no job.
workflow::BatchItem item(FixStop stop, const std::string& job, const std::string& status,
                         bool resumed = false) {
  workflow::BatchItem it;
  it.outcome.stop = stop;
  it.outcome.jobID = job;
  it.outcome.job.Status = status;
  it.outcome.resumed = resumed;
  return it;
}

TEST(BatchSummary, CountsEachKindAndTheCreditsOfThisRun) {
  front::BatchTally tally;
  for (const workflow::BatchItem& i : {
           item(FixStop::kNone, "J1", "completed"),
           item(FixStop::kNone, "J0", "completed", /*resumed=*/true),  // paid by an earlier run
           item(FixStop::kNone, "J2", "needs_human_review"),
           item(FixStop::kSubmission, "", ""),
           item(FixStop::kJobFailed, "J3", "failed"),
           item(FixStop::kSkipped, "", ""),
           item(FixStop::kSkipped, "", ""),
           item(FixStop::kCreditLimit, "", ""),
           item(FixStop::kStale, "", ""),
       }) {
    tally.add(i);
  }
  // The submission error and the failed job make "2 failed", and the credit limit makes "1 held".
  // The resumed J0 still counts as fixed.
  EXPECT_EQ("2 fixed, 1 for review, 2 failed, 2 skipped, 1 stale, 1 held; 3 credits; 4m10s",
            cli::batchSummary(tally, 3, 250s));
  // With none stale or held those two parts are left out, while the first four stay even at zero.
  // One credit takes the singular.
  front::BatchTally one;
  one.add(item(FixStop::kNone, "J1", "completed"));
  EXPECT_EQ("1 fixed, 0 for review, 0 failed, 0 skipped; 1 credit; 3s",
            cli::batchSummary(one, 1, 3s));
}

TEST(BatchStatus, CountsTheFilesAsTheyStartAndEnd) {
  cli::BatchStatus status;
  EXPECT_EQ("starting", status.line(0s));
  status.begun(44);
  for (std::size_t i = 0; i < 4; ++i) status.started(i);
  status.ended(0, item(FixStop::kNone, "J1", "completed").outcome);
  status.ended(1, item(FixStop::kSkipped, "", "").outcome);
  // A failed download counts as failed, yet its job J2 still adds a credit to that of J1. File 3
  // never ends, so it is the one in flight.
  status.ended(2, item(FixStop::kDownload, "J2", "completed").outcome);
  EXPECT_EQ("3 of 44 done, 1 in flight, 1 failed, 1 skipped; 2 credits; 1m05s", status.line(65s));
}

TEST(FixStatus, TellsTheStepUnderWay) {
  testsupport::FakeClock clock;
  cli::FixStatus status("report.pdf", clock);
  EXPECT_EQ("report.pdf: starting", status.line(0s));
  status.uploading(500000, 2000000);
  EXPECT_EQ("report.pdf: uploading 500.0 kB of 2.0 MB (25%)", status.line(1s));
  status.waitingForOtherRun();
  EXPECT_EQ("report.pdf: another run is working on it; waiting 12s", status.line(12s));
  status.waiting("J1", "queued");
  EXPECT_EQ("job J1: queued, 0s waited", status.line(2s));
  // The wait shown for a job runs on the clock from its first waiting() call, not on the time
  // given to line(): 75 s pass here, so 77s still yields "1m15s". A new status for the same job
  // doesn't restart it.
  clock.sleepUntil(clock.now() + 75s);
  status.waiting("J1", "processing");
  EXPECT_EQ("job J1: processing, 1m15s waited", status.line(77s));
  // With no known total, the size stands alone, without "of" or a percentage.
  status.downloading(2000, std::nullopt);
  EXPECT_EQ("job J1: downloading 2.0 kB", status.line(3s));
}

TEST(StatusLine, IsDrawnOnATerminalAndErasedAtTheEnd) {
  testsupport::FakeClock clock;
  TerminalWriter terminal;
  {
    // The first drawing happens on construction. The inner scope ends the line's life, so its
    // destructor must do the erasing checked after it.
    cli::StatusLine line(terminal, clock, [](std::chrono::seconds) { return "working"; });
    EXPECT_EQ("\rworking\x1b[K", terminal.text());
  }
  EXPECT_EQ("\rworking\x1b[K\r\x1b[K", terminal.text());

  testsupport::StringWriter pipe;
  {
    cli::StatusLine line(pipe, clock, [](std::chrono::seconds) { return "working"; });
    line.stop();
  }
  EXPECT_EQ("", pipe.text());
  // An empty text could hide empty writes, so the number of writes is checked too.
  EXPECT_EQ(0, pipe.writes());
}

TEST(StatusLine, CutsALongLineBetweenCharacters) {
  testsupport::FakeClock clock;
  TerminalWriter terminal;
  std::string accents;
  // Each character is two bytes in UTF-8, so a cut by bytes would show up as a wrong length or a
  // split character.
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  // The callback holds accents by reference, so the string must be declared before the line and
  // outlive it.
  cli::StatusLine line(terminal, clock, [&](std::chrono::seconds) { return accents; });
  line.stop();
  EXPECT_EQ("\r" + accents.substr(0, 2 * cli::kStatusWidth) + "\x1b[K\r\x1b[K", terminal.text());
}

}  // namespace
