// A waiting caller's side of the reading: it reads the link itself while
// nobody else does (the leader), completes every answer it finds, and hands
// the reading on when its own answer is in: to a caller asleep on its slot
// (a follower), else back to nobody, where the I/O thread takes it up.
// Its own answer then costs no wake-up, and a woken follower pays for its
// own; frames that are not answers, and errors, go to the I/O thread.
#include "rpc/rpc_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace sms_rpc {
namespace {

int poll_ms(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

} // namespace

bool rpc_client::wait_answer(const call_ticket& t, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  call_slot& mine = *t.slot;
  for (;;) {
    if (call_table::ready(mine)) return true;
    if (clock::now() >= deadline) return calls_.give_up(t);
    std::shared_ptr<read_side> side;
    bool leads = false;
    {
      std::lock_guard<std::mutex> lock(read_mutex_);
      side = read_;
      if (side && side->held == read_side::holder::nobody) {
        side->held = read_side::holder::caller;
        leads = true;
        // The I/O thread is not to be woken by what this caller reads. Should
        // the system refuse, it is woken once for nothing.
        if (side->read_armed && side->watch.want_read(false)) side->read_armed = false;
      } else if (side) {
        side->followers.push_back(&mine);
      }
    }
    if (leads) {
      lead_reads(side, mine, deadline);
      continue;
    }
    // With the link down nobody hands this caller the reading: it waits for
    // its answer (or its failure) alone.
    const call_table::woken w = calls_.sleep(mine, deadline);
    if (!side) continue;
    {
      std::lock_guard<std::mutex> lock(read_mutex_);
      auto& f = side->followers;
      f.erase(std::remove(f.begin(), f.end(), &mine), f.end());
      leads = mine.leads;
      mine.leads = false;
    }
    if (!leads) continue;
    if (w == call_table::woken::offered) {
      lead_reads(side, mine, deadline);
    } else {
      hand_on(side, false); // handed the reading, but its answer or its time came first
    }
  }
}

void rpc_client::lead_reads(const std::shared_ptr<read_side>& side, call_slot& mine,
                            std::chrono::steady_clock::time_point deadline) {
  read_side& r = *side;
  for (;;) {
    // What a previous holder left, then what each read brings.
    bool theirs = false;
    frame_view f;
    for (bool more = true; more;) {
      switch (r.reader.next(f)) {
      case frame_reader::result::frame:
        if (f.header.kind == std::uint8_t(frame_kind::call)) {
          r.answers.push_back({f.header.request_id, false, f.body, f.body_owner});
        } else {
          r.reader.put_back(); // published messages run on the I/O thread
          theirs = true;
          more = false;
        }
        break;
      case frame_reader::result::need_more:
        more = false;
        break;
      case frame_reader::result::refused:
        theirs = true;
        more = false;
        break;
      }
    }
    complete_answers(r);
    if (theirs) return hand_on(side, true);
    const auto now = std::chrono::steady_clock::now();
    if (call_table::ready(mine) || now >= deadline) return hand_on(side, false);
    std::pair<char*, std::size_t> room;
    try {
      room = r.reader.prepare();
    } catch (const std::bad_alloc&) {
      return hand_on(side, true, asio::error::no_memory);
    }
    const ssize_t n = ::recv(r.fd, room.first, room.second, MSG_DONTWAIT);
    if (n > 0) {
      r.reader.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return hand_on(side, true, asio::error::eof);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      return hand_on(side, true, asio::error_code(err, asio::error::get_system_category()));
    // Nothing yet: sleep in the kernel until the link has bytes (or is shut
    // down by close) or the time is up.
    pollfd p{r.fd, POLLIN, 0};
    ::poll(&p, 1, poll_ms(deadline - now));
  }
}

void rpc_client::hand_on(const std::shared_ptr<read_side>& side, bool to_io, asio::error_code carried) {
  call_slot* next = nullptr;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(read_mutex_);
    // To a sleeping caller, else to nobody with the I/O thread's watch armed;
    // a new caller takes it first.
    if (!to_io && !give_up_reading(*side, next, wake)) to_io = true;
    if (to_io) side->held = read_side::holder::io_thread;
  }
  if (to_io) {
    asio::post(io_context_, [this, side, carried] { io_read(side, carried); });
    return;
  }
  if (next && wake) call_table::wake(*next); // a slot reused meanwhile only sees a spurious wake-up
}

} // namespace sms_rpc
