// The mutant phase of the run machine: handing candidates to workers, the
// life of one mutant from load to reset, the follow-ups of its report
// events, and the accounting of mutants in flight when a stop arrives.

#include <algorithm>

#include "core/machine_internal.hpp"
#include "core/output_close.hpp"
#include "core/run_config_rules.hpp"
#include "util/expected.hpp"
#include "util/fatal.hpp"

namespace zorbek::core::machine_detail {
namespace {

// Returns the worker to Idle with no candidate or result. stored_status keeps its old value, which
// is harmless because emit_started_event and emit_stored_finished set it together with the states
// in which stop_worker reads it.
void clear_worker(WorkerEntry& worker) {
  worker.state = WorkerState::Idle;
  worker.candidate.reset();
  worker.result.reset();
}

// The pointer refers to storage inside the worker entry, so it must not be used after clear_worker
// or after the candidate is moved out. A worker without a candidate yields an invalid-event error,
// which callers pass on through ZORBEK_TRY_ASSIGN.
std::expected<const MutationCandidate*, MachineError> held_candidate(const RunMachine& m, const WorkerEntry& w) {
  if (!w.candidate) {
    return invalid_event(m);
  }
  return &*w.candidate;
}

// Busy means anything but Idle, so a worker that is still loading a candidate or being reset also
// holds back the final verification.
bool any_worker_busy(const RunMachine& m) {
  return std::any_of(m.workers.begin(), m.workers.end(),
                     [](const auto& entry) { return entry.second.state != WorkerState::Idle; });
}

// Takes the first idle entry in the iteration order of m.workers, or nullopt when all are
// occupied.
std::optional<std::uint32_t> lowest_idle_worker(const RunMachine& m) {
  for (const auto& [number, worker] : m.workers) {
    if (worker.state == WorkerState::Idle) {
      return number;
    }
  }
  return std::nullopt;
}

// Looks in both m.pending and the effects gathered in out, because a read queued earlier in the
// same step shows up in out.
bool candidate_read_in_flight(const RunMachine& m, const Effects& out) {
  const auto pending = std::any_of(m.pending.begin(), m.pending.end(), [](const auto& entry) {
    return entry.second.kind == RunEventKind::CandidateLoaded;
  });
  return pending || std::any_of(out.begin(), out.end(),
                                [](const RunEffect& effect) { return std::holds_alternative<LoadCandidate>(effect); });
}

Result request_stored_result(RunMachine& m, Effects& out, std::uint32_t number);

// A candidate has been put into `number`: run it, or report it as not_run
// when the run is stopping or the mutant limit is reached.
Result start_loaded_mutant(RunMachine& m, Effects& out, std::uint32_t number) {
  // A stopping run neither uses up the mutant limit nor marks the run incomplete here; the
  // candidate just gets its start and finish reports.
  if (m.stopping) {
    return emit_stored_started(m, out, number, MutationStatus::NotRun);
  }
  // With max_mutants = 2 the first two candidates pass (0 < 2, 1 < 2) and the third is reported as
  // not run. The spool is still read to its end, so later candidates are reported too. A mutant
  // counts against the limit before its stored result is looked up, so reused results take up
  // places as well.
  if (m.loaded_mutants < m.config.limits.max_mutants) {
    ++m.loaded_mutants;
    return request_stored_result(m, out, number);
  }
  m.incomplete = true;
  return emit_stored_started(m, out, number, MutationStatus::NotRun);
}

// All steps that can fail come before the state change and the effect, so an error leaves the
// worker as it was. The worker keeps its candidate, which the later steps read again.
Result apply_mutation(RunMachine& m, Effects& out, std::uint32_t number) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::ApplyingMutation;
  out.emplace_back(ApplyMutation{id, *candidate, number});
  return {};
}

// Without a session there is nothing to look up and the mutation is applied at once. With one, the
// answer arrives in on_stored_result_loaded, which either reuses the status or falls back to
// apply_mutation.
Result request_stored_result(RunMachine& m, Effects& out, std::uint32_t number) {
  if (!m.session_run_id) {
    return apply_mutation(m, out, number);
  }
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::LookingUpStoredResult;
  out.emplace_back(LoadStoredResult{id, *m.session_run_id, candidate->id, number});
  return {};
}

// Shared by fresh mutants and those that are only reported; the two differ in state and purpose.
// The purpose is filed under the report's effect ID, and on_output_purpose uses it to choose the
// next step once the output is done. The empty header braces are filled in by emit_report.
Result emit_started_event(RunMachine& m, Effects& out, std::uint32_t number, WorkerState state,
                          OutputPurposeEntry purpose) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  ZORBEK_TRY_ASSIGN(const EffectId id,
                    emit_report(m, out, report::MutantStarted{{}, candidate->id, candidate->sequence}));
  w->state = state;
  w->stored_status = purpose.status;
  m.output_purposes.emplace(id, purpose);
  return {};
}

// Whether `candidate` is to be executed: always without a filter, else once
// per listed ID.
bool accept_candidate_id(RunMachine& m, const std::string& id) {
  if (!m.candidate_filter) {
    return true;
  }
  if (!m.candidate_filter->contains(id)) {
    return false;
  }
  // insert yields false for an ID seen before, so a repeated candidate is dropped. With the filter
  // {a, b}, a spool of a, c, a, b gives true, false, false, true. The set also serves
  // find_undiscovered_selection at the end of the spool.
  return m.scheduled_mutant_ids.insert(id).second;
}

// Moves the candidates from the map into ready in the order of order.ids, whatever order the spool
// had. find_undiscovered_selection must have succeeded first, and each ID may be listed only once,
// since its map entry is erased when taken.
void collect_ordered_candidates(SelectedOrder& order) {
  for (const std::string& id : order.ids) {
    auto found = order.collected_map.find(id);
    if (found == order.collected_map.end()) {
      util::fatal_internal("ordered candidate presence was validated");
    }
    order.ready.push_back(std::move(found->second));
    order.collected_map.erase(found);
  }
}

// Handles one spool read while an ordered selection is being gathered. Nothing is run until the
// spool ends, since the first chosen mutant may be the last one stored. The worker is cleared
// first so that it can carry the next read.
Result accept_selected_candidate(RunMachine& m, Effects& out, WorkerEntry& w,
                                 std::optional<MutationCandidate> candidate) {
  clear_worker(w);
  if (!m.selected_order) {
    util::fatal_internal("ordered collection requires ordered state");
  }
  if (candidate) {
    if (m.candidate_filter && m.candidate_filter->contains(candidate->id)) {
      std::string id = candidate->id;
      // try_emplace keeps the first candidate if an ID turns up twice. The key is a separate copy
      // because the candidate itself is moved into the map in the same call.
      m.selected_order->collected_map.try_emplace(std::move(id), std::move(*candidate));
    }
    return m.stopping ? drain_stopped_mutants(m, out) : schedule_mutants(m, out);
  }
  // No candidate means the end of the spool, the first moment at which a missing ID can be told
  // from one not read yet.
  ZORBEK_TRY(find_undiscovered_selection(m));
  collect_ordered_candidates(*m.selected_order);
  // From here on schedule_mutants takes its work from ready through schedule_selected and reads
  // the spool no further.
  m.selected_order->collected = true;
  if (m.stopping) {
    // A stop came while the selection was being collected: every chosen
    // candidate is reported not run, in the selection's order.
    for (MutationCandidate& chosen : m.selected_order->ready) {
      m.stopped_mutants.push_back(StoppedMutant{StoppedMutant::Kind::StartAndFinishNotRun, std::move(chosen),
                                                std::nullopt, MutationStatus::NotRun});
    }
    m.selected_order->ready.clear();
    // Without this, drain_stopped_mutants would ask for another spool read once its queue is
    // empty.
    m.mutant_source_closed = true;
    return drain_stopped_mutants(m, out);
  }
  return schedule_mutants(m, out);
}

// Hands ready candidates to idle workers until one of the two runs out. With five candidates and
// two workers, two start and three wait for the next call, which comes when a worker is free
// again.
Result schedule_selected(RunMachine& m, Effects& out) {
  SelectedOrder& order = *m.selected_order;
  while (!order.ready.empty()) {
    const auto idle = lowest_idle_worker(m);
    if (!idle) {
      return {};
    }
    m.workers[*idle].candidate = std::move(order.ready.front());
    order.ready.pop_front();
    // A successful start moves the worker out of Idle; the loop relies on this, or it would pick
    // the same worker again and overwrite its candidate.
    ZORBEK_TRY(start_loaded_mutant(m, out, *idle));
  }
  // The queue is empty, but mutants are still in flight. The last worker to become idle leads back
  // here and triggers the final verification.
  if (any_worker_busy(m)) {
    return {};
  }
  m.mutant_source_closed = true;
  return finalize_and_verify(m, out);
}

StoppedMutant stopped(StoppedMutant::Kind kind, MutationCandidate candidate, MutationStatus status) {
  return StoppedMutant{kind, std::move(candidate), std::nullopt, status};
}

// The record a stop makes of one worker's mutant in flight, if any.
std::optional<StoppedMutant> stop_worker(RunMachine& m, WorkerEntry& w) {
  using K = StoppedMutant::Kind;
  // The state tells how far the mutant's reports have come, and so which of them are still owed.
  // Candidates and results are moved out, so the caller must clear the worker afterwards.
  switch (w.state) {
    // Running begins only after the start report's output is done, so in these three states the
    // start is not yet confirmed and the record asks for both start and finish.
    case WorkerState::LookingUpStoredResult:
    case WorkerState::ApplyingMutation:
    case WorkerState::ReportingStart:
      return stopped(K::StartAndFinishNotRun, std::move(*w.candidate), MutationStatus::NotRun);
    // The start has been confirmed, so only the finish is still due.
    case WorkerState::Running: return stopped(K::FinishNotRun, std::move(*w.candidate), MutationStatus::NotRun);
    case WorkerState::PersistingResult:
      // Its status was not counted yet: counting waits for the persistence.
      record_mutant_status(m, w.result->status);
      [[fallthrough]];
    // A mutant in this state was counted before its finish report was queued, so only the report
    // is repeated.
    case WorkerState::ReportingFinish: {
      // Braced initialisers are evaluated from left to right: the candidate is copied before the
      // result is moved. A moved-from optional stays engaged, so the status, an enum value, can
      // still be read in the last place.
      StoppedMutant record{K::FinishResult, w.result->candidate, std::move(w.result), w.result->status};
      return record;
    }
    // Neither stored state has been counted yet, because the count follows the finish output. The
    // record keeps the stored status, so a reused Killed result is still reported as Killed.
    case WorkerState::ReportingStoredStart: return stopped(K::StoredStart, std::move(*w.candidate), w.stored_status);
    case WorkerState::ReportingStoredFinish: return stopped(K::StoredFinish, std::move(*w.candidate), w.stored_status);
    // These hold no mutant with a report outstanding. The spool cursor moves only when a loaded
    // candidate is handled, so a read given up here can be issued again from the same position.
    case WorkerState::Idle:
    case WorkerState::LoadingCandidate:
    case WorkerState::Resetting: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// The pointer refers to the entry in m.workers, so changes through it are changes to the machine's
// state. Handlers also use this lookup to reject events that name an unknown worker.
std::expected<WorkerEntry*, MachineError> find_worker(RunMachine& m, std::uint32_t worker) {
  auto found = m.workers.find(worker);
  if (found == m.workers.end()) {
    return fail(MachineError::UnknownWorker{worker});
  }
  return &found->second;
}

// Picks the next step whenever a worker may have become free: hand out a collected selection,
// finish the run, or read one more candidate. It can be called at any time in the phase, as it
// does nothing when a read is in flight or no worker is idle.
Result schedule_mutants(RunMachine& m, Effects& out) {
  if (m.selected_order && m.selected_order->collected) {
    return schedule_selected(m, out);
  }
  if (m.mutant_source_closed) {
    // Mutants still in flight must report before the originals are verified; the last of them
    // calls this again.
    if (any_worker_busy(m)) {
      return {};
    }
    return finalize_and_verify(m, out);
  }
  // Only one read may be open at a time. Each read starts at m.spool_cursor, which moves on when
  // the answer arrives, so two open reads would fetch the same candidate.
  if (candidate_read_in_flight(m, out)) {
    return {};
  }
  const auto idle = lowest_idle_worker(m);
  if (!idle) {
    return {};
  }
  return load_candidate(m, out, *idle);
}

// Reads on from the cursor on behalf of one worker. The answer goes to on_candidate_loaded, where
// an absent candidate marks the end of the spool.
Result load_candidate(RunMachine& m, Effects& out, std::uint32_t number) {
  if (!m.candidate_spool) {
    return invalid_event(m);
  }
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::LoadingCandidate;
  out.emplace_back(LoadCandidate{id, *m.candidate_spool, m.spool_cursor, number});
  return {};
}

// Meaningful only once the whole spool has been read. An ordered selection is checked against the
// candidates collected so far, a plain filter against the IDs already scheduled. The first ID not
// found becomes the error; an empty selection passes.
Result find_undiscovered_selection(const RunMachine& m) {
  if (m.selected_order && !m.selected_order->collected) {
    for (const std::string& id : m.selected_order->ids) {
      if (!m.selected_order->collected_map.contains(id)) {
        return fail(MachineError::SelectedCandidateMissing{id});
      }
    }
    return {};
  }
  if (m.candidate_filter) {
    for (const std::string& id : *m.candidate_filter) {
      if (!m.scheduled_mutant_ids.contains(id)) {
        return fail(MachineError::SelectedCandidateMissing{id});
      }
    }
  }
  return {};
}

// First half of reporting a mutant without running it, used for reused results and for NotRun
// alike. The status travels in the purpose entry and comes back to emit_stored_finished when the
// start output is done.
Result emit_stored_started(RunMachine& m, Effects& out, std::uint32_t number, MutationStatus status) {
  return emit_started_event(m, out, number, WorkerState::ReportingStoredStart,
                            OutputPurposeEntry{OutputPurpose::StoredStartEmitted, status, number});
}

// Second half of the report. It fills in no termination, output or elapsed time. The status is
// counted when this output completes, not here, so callers must not count it themselves.
Result emit_stored_finished(RunMachine& m, Effects& out, std::uint32_t number, MutationStatus status) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  report::MutantFinished event;
  event.candidate = *candidate;
  event.status = status;
  event.resource_mode = m.resource_control.mode;
  ZORBEK_TRY_ASSIGN(const EffectId id, emit_report(m, out, std::move(event)));
  w->state = WorkerState::ReportingStoredFinish;
  w->stored_status = status;
  m.output_purposes.emplace(id, OutputPurposeEntry{OutputPurpose::StoredFinishEmitted, status, number});
  return {};
}

// Reports a mutant from the worker's full result. The status must have been counted already,
// because the MutantFinishEmitted step does not count it.
Result emit_mutant_finished(RunMachine& m, Effects& out, std::uint32_t number) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  if (!w->result) {
    return invalid_event(m);
  }
  const MutantResult& result = *w->result;
  report::MutantFinished event;
  event.candidate = result.candidate;
  event.status = result.status;
  event.termination = result.termination;
  // The close timeout is read back from the diagnostics that on_mutant_finished attached, so a
  // result that went through a stop record gives the same output state.
  const bool close_timed_out =
      std::any_of(result.diagnostics.begin(), result.diagnostics.end(),
                  [](const SessionDiagnostic& d) { return d.code == k_output_close_timeout_code; });
  event.output_state = close_timed_out ? ProcessOutputState::close_timed_out : ProcessOutputState::complete;
  event.elapsed_ms = duration_millis_saturating(result.elapsed);
  event.resource_mode = result.resource_mode;
  event.output = result.output;
  event.diagnostics = result.diagnostics;
  ZORBEK_TRY_ASSIGN(const EffectId id, emit_report(m, out, std::move(event)));
  w->state = WorkerState::ReportingFinish;
  m.output_purposes.emplace(id, OutputPurposeEntry{OutputPurpose::MutantFinishEmitted, result.status, number});
  return {};
}

// Runs only after the start report has been output, so the report of a mutant's start precedes its
// process.
Result start_mutant_process(RunMachine& m, Effects& out, std::uint32_t number) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  ZORBEK_TRY_ASSIGN(const std::uint32_t max_processes, process_limit(m));
  const RunLimits& limits = m.config.limits;
  // A fixed timeout is used as configured; otherwise it is derived from how long the baseline
  // took.
  const Duration timeout = limits.mutant_timeout.kind == MutantTimeout::Kind::Fixed
                               ? limits.mutant_timeout.fixed
                               : auto_mutant_timeout(m.baseline_elapsed);
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::Running;
  out.emplace_back(RunMutant{id, ProcessRequest{m.config.test_argv, m.config.root, m.run_id, candidate->id, number,
                                                timeout, limits.max_output, limits.max_memory, max_processes}});
  return {};
}

// Must be called once per mutant, as nothing here detects a second count. Fresh results are
// counted on finishing or, with a session, once persisted; mutants that are only reported are
// counted after their finish output.
void record_mutant_status(RunMachine& m, MutationStatus status) {
  MutationSummary& s = m.summary;
  // The enum value is the index, so this order must match the numeric order of MutationStatus.
  // Adding or moving an enumerator means changing this array too.
  std::uint64_t* const counts[] = {&s.killed,        &s.survived, &s.timeout, &s.out_of_memory,
                                   &s.process_limit, &s.error,    &s.not_run};
  ++*counts[static_cast<std::size_t>(status)];
  s.inconclusive = s.timeout + s.out_of_memory + s.process_limit + s.error + s.not_run;
  // Only killed and survived mutants enter the score. Three killed, one survived and two timeouts
  // give inconclusive = 2 and score = 3 / 4 = 0.75. With none decided the score stays empty, which
  // avoids dividing by zero.
  const std::uint64_t decided = s.killed + s.survived;
  s.score =
      decided == 0 ? std::nullopt : std::optional<double>(static_cast<double>(s.killed) / static_cast<double>(decided));
}

// Turns everything in flight or chosen into a queue of owed reports: first the workers' mutants,
// then an ordered selection, then records left from an earlier stop. Without an ordered selection
// the source stays as it was, so the drain can go on reading the spool and report the rest as not
// run.
Result stop_mutants(RunMachine& m, Effects& out) {
  std::deque<StoppedMutant> records;
  for (auto& [number, worker] : m.workers) {
    if (auto record = stop_worker(m, worker)) {
      records.push_back(std::move(*record));
    }
    clear_worker(worker);
  }
  // While the chosen candidates are still being collected from the spool,
  // the drain goes on reading it and lists the whole selection once it is
  // read; a spool that cannot be read leaves the unread part unlisted.
  if (m.selected_order && (m.selected_order->collected || m.mutant_source_closed)) {
    SelectedOrder& order = *m.selected_order;
    for (MutationCandidate& candidate : order.ready) {
      records.push_back(
          stopped(StoppedMutant::Kind::StartAndFinishNotRun, std::move(candidate), MutationStatus::NotRun));
    }
    // Finds candidates only if the source closed before collection was complete, since a finished
    // collection has emptied the map. Walking ids instead of the map keeps the selection's order.
    for (const std::string& id : order.ids) {
      auto found = order.collected_map.find(id);
      if (found != order.collected_map.end()) {
        records.push_back(
            stopped(StoppedMutant::Kind::StartAndFinishNotRun, std::move(found->second), MutationStatus::NotRun));
      }
    }
    order.ready.clear();
    order.collected_map.clear();
    m.mutant_source_closed = true;
  }
  // A second stop during the drain keeps the records still queued after the
  // ones it just took from the workers, so no mutant goes unreported.
  for (StoppedMutant& left : m.stopped_mutants) {
    records.push_back(std::move(left));
  }
  m.stopped_mutants = std::move(records);
  return drain_stopped_mutants(m, out);
}

// Sends the owed reports one after another through a single worker. Each call emits one report,
// and on_output_purpose calls back when the mutant's last report is done. For StartAndFinishNotRun
// only the start goes out here; the finish follows from its output purpose.
Result drain_stopped_mutants(RunMachine& m, Effects& out) {
  using K = StoppedMutant::Kind;
  if (m.workers.empty()) {
    return invalid_event(m);
  }
  const std::uint32_t vehicle = m.workers.begin()->first;
  WorkerEntry& w = m.workers.begin()->second;
  if (m.stopped_mutants.empty()) {
    // The queue is empty but the spool may hold more. The next candidate read is reported as not
    // run by start_loaded_mutant, and its finish leads back here.
    if (!m.mutant_source_closed) {
      return load_candidate(m, out, vehicle);
    }
    if (m.deferred_failure) {
      // Taken out and reset before use, so the failure that caused the stop is reported once,
      // after all the mutants.
      const EffectFailed failed = std::move(*m.deferred_failure);
      m.deferred_failure.reset();
      return fail_run(m, out, failed.failure);
    }
    return finalize_and_verify(m, out);
  }
  StoppedMutant record = std::move(m.stopped_mutants.front());
  m.stopped_mutants.pop_front();
  w.candidate = std::move(record.candidate);
  // Only FinishResult carries a result, and emit_mutant_finished rejects a worker without one.
  w.result = std::move(record.result);
  switch (record.kind) {
    case K::StartAndFinishNotRun: return emit_stored_started(m, out, vehicle, MutationStatus::NotRun);
    case K::FinishNotRun: return emit_stored_finished(m, out, vehicle, MutationStatus::NotRun);
    case K::StoredStart: return emit_stored_started(m, out, vehicle, record.status);
    case K::StoredFinish: return emit_stored_finished(m, out, vehicle, record.status);
    case K::FinishResult: return emit_mutant_finished(m, out, vehicle);
  }
  return invalid_event(m);
}

Result on_candidate_loaded(RunMachine& m, Effects& out, CandidateLoaded event) {
  // Saved before anything else, because every path that reads on starts the next read from this
  // position.
  m.spool_cursor = event.cursor;
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, event.worker));
  if (m.selected_order && !m.selected_order->collected) {
    return accept_selected_candidate(m, out, *w, std::move(event.candidate));
  }
  // End of the spool. A filter ID that never appeared fails the run here, before the source is
  // marked closed.
  if (!event.candidate) {
    ZORBEK_TRY(find_undiscovered_selection(m));
    clear_worker(*w);
    m.mutant_source_closed = true;
    return m.stopping ? drain_stopped_mutants(m, out) : schedule_mutants(m, out);
  }
  // An unwanted or repeated candidate frees the worker at once and the reading goes on.
  if (!accept_candidate_id(m, event.candidate->id)) {
    clear_worker(*w);
    return schedule_mutants(m, out);
  }
  w->candidate = std::move(event.candidate);
  w->result.reset();
  w->state = WorkerState::Idle;
  const bool stopping = m.stopping;
  // During a stop nothing more is scheduled here; the drain continues when this mutant's finish
  // report is out.
  ZORBEK_TRY(start_loaded_mutant(m, out, event.worker));
  // Keep the other idle workers fed: the next read starts as soon as this
  // one is accepted, so every configured worker runs a mutant at once.
  return stopping ? Result{} : schedule_mutants(m, out);
}

Result on_stored_result_loaded(RunMachine& m, Effects& out, StoredResultLoaded event) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, event.worker));
  if (!event.stored) {
    return apply_mutation(m, out, event.worker);
  }
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  // The stored result must belong to the mutant this worker holds; otherwise another mutant's
  // status would be reported for it.
  if (event.stored->mutant_id != candidate->id) {
    return fail(MachineError::SessionMismatch{candidate->id, event.stored->mutant_id, "mutant_id", event.worker});
  }
  const MutationStatus status = event.stored->status;
  // Only decided results are reused. A stored Timeout or Error, for example, leads to a new run.
  if (status == MutationStatus::Killed || status == MutationStatus::Survived) {
    return emit_stored_started(m, out, event.worker, status);
  }
  return apply_mutation(m, out, event.worker);
}

// NotRun only fills the status field here; the MutantStartEmitted step does not read it.
Result on_mutation_applied(RunMachine& m, Effects& out, const MutationApplied& event) {
  return emit_started_event(
      m, out, event.worker, WorkerState::ReportingStart,
      OutputPurposeEntry{OutputPurpose::MutantStartEmitted, MutationStatus::NotRun, event.worker});
}

Result on_mutant_finished(RunMachine& m, Effects& out, MutantFinished event) {
  const std::uint32_t number = *event.outcome.worker;
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, number));
  ZORBEK_TRY_ASSIGN(const MutationCandidate* const candidate, held_candidate(m, *w));
  ProcessOutcome& outcome = event.outcome;
  MutantResult result;
  // Results belong to the session's run if there is one. on_result_persisted compares this ID with
  // the one that comes back.
  result.run_id = m.session_run_id.value_or(m.run_id);
  result.mutant_id = candidate->id;
  result.candidate = *candidate;
  // Output that could not be collected in time makes the mutant an Error whatever its termination
  // says. The termination is still kept in the result, and the diagnostic lets
  // emit_mutant_finished set the output state.
  if (outcome.output_close_timed_out) {
    result.status = MutationStatus::Error;
    result.diagnostics.push_back(SessionDiagnostic{
        candidate->id, "error", std::string(k_output_close_timeout_code),
        "process termination was classified, but output collection timed out; captured output may be incomplete"});
  } else {
    result.status = status_for_termination(outcome.termination);
  }
  result.output = std::move(outcome.output);
  result.termination = outcome.termination;
  result.elapsed = outcome.elapsed;
  result.resource_mode = outcome.resource_mode;
  w->result = std::move(result);
  // Without a session the result is final now. With one, counting and reporting wait for
  // on_result_persisted, so a reported result has already been stored.
  if (!m.session_run_id) {
    record_mutant_status(m, w->result->status);
    return emit_mutant_finished(m, out, number);
  }
  ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
  w->state = WorkerState::PersistingResult;
  out.emplace_back(PersistResult{id, *w->result, number});
  return {};
}

// The event must name the same run and mutant as the result the worker holds. Only then is the
// status counted and the finish reported.
Result on_result_persisted(RunMachine& m, Effects& out, const ResultPersisted& event) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, event.worker));
  if (!w->result) {
    return invalid_event(m);
  }
  if (event.run_id != w->result->run_id) {
    return fail(MachineError::SessionMismatch{w->result->run_id, event.run_id, "run_id", event.worker});
  }
  if (event.mutant_id != w->result->mutant_id) {
    return fail(MachineError::SessionMismatch{w->result->mutant_id, event.mutant_id, "mutant_id", event.worker});
  }
  record_mutant_status(m, w->result->status);
  return emit_mutant_finished(m, out, event.worker);
}

Result on_worker_reset(RunMachine& m, Effects& out, const WorkerReset& event) {
  ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, event.worker));
  clear_worker(*w);
  return schedule_mutants(m, out);
}

// Continues the work that was waiting for a report to be output. The purpose entry recorded with
// the report says which step comes next and for which worker.
Result on_output_purpose(RunMachine& m, Effects& out, OutputPurposeEntry entry) {
  switch (entry.purpose) {
    case OutputPurpose::BudgetWarningEmitted: m.phase = RunPhase::Analyze; return next_analysis(m, out);
    case OutputPurpose::AnalysisWarningEmitted: return emit_next_warning(m, out);
    case OutputPurpose::MutantStartEmitted: return start_mutant_process(m, out, entry.worker);
    case OutputPurpose::StoredStartEmitted: return emit_stored_finished(m, out, entry.worker, entry.status);
    case OutputPurpose::MutantFinishEmitted: {
      ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, entry.worker));
      // A stop skips the reset, since no further mutant will run in this worker and it only
      // carries the remaining reports.
      if (m.stopping) {
        clear_worker(*w);
        return drain_stopped_mutants(m, out);
      }
      ZORBEK_TRY_ASSIGN(const EffectId id, issue_id(m));
      w->state = WorkerState::Resetting;
      out.emplace_back(ResetWorker{id, entry.worker});
      return {};
    }
    case OutputPurpose::StoredFinishEmitted: {
      // The one place where reused and not-run mutants are counted. A stop before this point makes
      // a record that leads here again, so the mutant is still counted once.
      record_mutant_status(m, entry.status);
      ZORBEK_TRY_ASSIGN(WorkerEntry* const w, find_worker(m, entry.worker));
      clear_worker(*w);
      return m.stopping ? drain_stopped_mutants(m, out) : schedule_mutants(m, out);
    }
  }
  return invalid_event(m);
}

}  // namespace zorbek::core::machine_detail
