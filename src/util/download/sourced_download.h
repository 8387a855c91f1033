#pragma once
// One file from one or more addresses, as a state machine on a TransferLoop of the caller's:
// the engine behind download_from_sources (one file, on a loop of its own) and download_files
// (many files, one loop). Its rules for sharing the work among the addresses are told in
// multi_source.h.
// The caller sends the first request (start), moves the loop on and calls step after each turn
// until it says the download has ended, then takes the outcome (finish). Nothing here throws
// for an address's failure: each is an outcome; a failure of the disk or of an observer ends the
// whole download (SourcedEnd::fatal).

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/download/multi_source.h"
#include "util/download/piece_writer.h"
#include "util/download/resume.h"
#include "util/download/state_saver.h"
#include "util/download/transfer_loop.h"
#include "util/platform/digest.h"
#include "util/remote/http.h"

namespace nerio {

struct SourcedEnd {
    std::optional<SourcedFile> file;  // complete in the data file
    std::exception_ptr fatal;         // the disk or an observer failed
    std::exception_ptr last_failure;  // of the last address that failed for good
    bool stopped = false;
};

class SourcedDownload {
  public:
    SourcedDownload(TransferLoop& loop, std::string_view identity, std::chrono::seconds timeout,
                    const SizeCallback& size_callback, const ProgressCallback& progress_callback,
                    const std::filesystem::path& destination, std::stop_token stop,
                    const SourceOptions& options);
    ~SourcedDownload();
    SourcedDownload(const SourcedDownload&) = delete;
    SourcedDownload& operator=(const SourcedDownload&) = delete;

    // Takes what an earlier call left (with `options.resume`) and sends the first request.
    void start(const std::vector<std::string>& addresses);
    // The coordinator's turn after the loop moved the transfers on: true once the download has
    // ended (complete, every address failed, stopped, or a fatal failure).
    bool step();
    // Ends the requests still running (what they received stays) and gives the outcome; the
    // state beside the data file names what is held, or both go when the bytes cannot be named.
    SourcedEnd finish();

    // The bytes the file holds, as the observers were told.
    std::uint64_t count() const { return count_; }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kUnknown = PieceTable::UNKNOWN;

    struct Address {
        std::string url;
        bool whole_only = false;  // answered a range with the whole file: asked for it whole only
        int attempts_left = 1;
        double rate = 0;  // bytes per second of its last complete part (0: none yet)
    };

    // Where a connection stands.
    enum class Phase {
        racing,     // asks for the round's first gap, beside the others of the round
        asked,      // asks for its own part, no answer yet
        receiving,  // its answer is coming
        dropped,    // cancelled by the download (lost the race, silent, part taken)
        idle,       // nothing more to do
    };

    // How a request ended other than by the transfer's own result.
    enum class Ending {
        none,       // the transfer's result says
        part_done,  // the part is complete (it may have been shortened by a taking)
        unusable,   // the answer cannot serve this part: the address is kept for later, alone
        dropped,    // cancelled by the download itself
        size_contradicted,  // a range answer of a file of another size than the one held
        local_failure,      // the disk or an observer failed: the whole download ends
    };

    class PartSink;

    // One connection's requests, one after another.
    struct Worker {
        int id = 0;
        Address address;
        Phase phase = Phase::asked;
        bool heard = false;  // its current request was answered
        Ending ending = Ending::none;
        std::exception_ptr local_failure;
        std::stop_source cancel;
        std::optional<PieceWriter> writer;
        HttpRequest request;
        std::unique_ptr<PartSink> sink;
        std::unique_ptr<HttpTransfer> transfer;  // the request in flight
        ByteRange asked;         // what its current request asks for (end kUnknown: the whole file)
        std::uint64_t next = 0;  // where the next byte that arrives belongs
        std::uint64_t write_at = 0;  // where the next byte written goes ([write_at, next) waits)
        int generation = 0;          // the file's generation its part belongs to
        std::uint64_t brought = 0;   // bytes this attempt put in the file
        Clock::time_point asked_at{}, last_byte{};

        bool running() const { return phase != Phase::idle; }
        bool working() const { return phase == Phase::asked || phase == Phase::receiving; }
    };

    // The one sink: every answer of every route is checked and written here. It never throws
    // for the download's own reasons: it ends the transfer and says why in the worker's ending;
    // an answer that fails a check throws (the address's failure).
    class PartSink final : public HttpSink {
      public:
        PartSink(SourcedDownload& d, Worker& w) : d_(d), w_(w) {}
        bool on_head(const HttpResponseHead& head) override;
        bool on_body(std::string_view bytes) override;
        // What arrived goes to the file, then to the table; false when the disk failed (the
        // worker's ending says so).
        bool flush();

      private:
        bool end(Ending ending);
        // Large enough to keep the system calls few, small enough that a killed process loses
        // little of what it had received.
        static constexpr std::size_t kWriteBlock = 64 << 10;
        SourcedDownload& d_;
        Worker& w_;
        std::string pending_;
    };

    // sourced_download.cpp: the coordinator and the requests' lifecycle.
    bool coordinate();
    bool start_round();
    void start_worker(ByteRange part, bool racer);
    void assign(Worker& w, ByteRange part, bool in_table);
    std::size_t active_count() const;
    bool splittable() const;
    void send(Worker& w);
    void request_done(Worker& w, int result);
    void ended(Worker& w, Ending ending, std::exception_ptr failure);
    bool next_part(Worker& w);
    void end_with(Worker& w, Ending ending, std::exception_ptr failure);
    void address_failed(Worker& w, const std::exception& ex, std::exception_ptr failure);
    void set_aside(const Worker& w);
    void drop(Worker& w);
    void give_up_on_silent(Clock::time_point now);
    void save_state(bool strict = false);
    std::string take_in_order_digest();
    std::string spare_block();
    std::string expected_digest();

    // sourced_answer.cpp: the one sink and the checks of every answer.
    bool on_answer(Worker& w, const HttpResponseHead& head);
    void check_whole_answer(Worker& w, const HttpResponseHead& head, bool asked_range);
    void start_over(Worker& w, const HttpResponseHead& head);
    bool claim_race(Worker& w, bool from_zero);
    void report(std::uint64_t bytes, int generation);
    void written(Worker& w, ByteRange piece, std::string&& bytes);
    void ask_for_part(const Worker& w, HttpRequest& request) const;
    bool asks_whole(const Worker& w) const;

    // sourced_split.cpp: work goes to the fast.
    ByteRange take_silent_rest(const Worker* taker, Clock::time_point now);
    ByteRange take_part(const Worker* taker);
    ByteRange take_from_slower(double fast, Worker& slower, ByteRange rest, Clock::time_point now);
    static double rate_of(const Worker& w, Clock::time_point now);
    void drop_silent_joiners(Clock::time_point now);
    void sample_rate(Clock::time_point now);
    bool slow(Clock::time_point now) const;

    static constexpr double kFasterBy = 1.5;
    static constexpr auto kJudgeAfter = std::chrono::milliseconds(500);
    static constexpr std::uint64_t kLeastShare = 64 << 10;
    static constexpr std::uint64_t kSaveEvery = 1 << 20;
    static constexpr std::size_t kDigestDepth = 16;  // blocks of up to 64 KiB waiting

    TransferLoop& loop_;
    const std::string identity_;
    const std::chrono::seconds timeout_;
    const SizeCallback& size_callback_;
    const ProgressCallback& progress_callback_;
    const std::filesystem::path destination_;
    const std::filesystem::path data_path_;
    const std::stop_token stop_;
    const SourceOptions& options_;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Address> waiting_, later_;
    std::vector<std::string> addresses_;
    PieceTable table_;
    StateSaver saver_{destination_};
    std::string validator_;
    ByteRange racer_gap_;  // what the connections of the current race ask for
    bool state_dirty_ = false;
    std::uint64_t unsaved_ = 0;  // bytes written since the state was last saved
    Clock::time_point saved_at_ = Clock::now();
    bool answered_ = false;  // a connection of this round has answered
    bool ended_ = false;     // nothing more will be asked
    std::exception_ptr fatal_;
    std::exception_ptr last_failure_;
    int pieces_ = 0;             // answers that put bytes in this file
    bool from_earlier_ = false;  // it holds bytes of an earlier call
    std::map<std::string, std::uint64_t> brought_;
    std::uint64_t arrived_ = 0;  // bytes received in this call
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point last_start_{}, answered_at_{}, last_join_{};
    int generation_ = 0;
    std::uint64_t count_ = 0;  // the bytes the file holds, as the observers were told

    // The SHA-256 of the bytes written from the first on, in order ([0, digested_)): when one
    // connection brings the file from the start, its digest costs no second pass.
    std::optional<DigestThread> in_order_;
    std::uint64_t digested_ = 0;
    std::string in_order_hex_;
    std::optional<std::string> expected_;
};

}  // namespace nerio
