#include "cli/plan/manifest.hpp"

#include <algorithm>
#include <mutex>

namespace zorbek::cli::plan {

namespace {

// Candidates per piece of the manifest's text, and pieces rendered before
// their text is handed on: the text held at once stays near k_write_batch
// pieces (some 15 MB for a plan of a whole standard library).
constexpr std::size_t k_write_piece = 1024;
constexpr std::size_t k_write_batch = 32;

// The items of the candidates array, rendered in pieces side by side into
// separate buffers; each buffer goes to `w` once it and all before it are
// done, from whichever piece finds it next, so the text is the one-thread
// text and the sink is fed while later pieces are still rendered.
void write_candidate_items(json::Writer& w, std::span<const RankedPlanCandidate> candidates,
                           const core::PieceRunner& pieces) {
  const std::size_t count = (candidates.size() + k_write_piece - 1) / k_write_piece;
  std::vector<std::string> texts(std::min(count, k_write_batch));
  std::vector<char> ready(texts.size());
  std::mutex mutex;
  for (std::size_t first = 0; first < count; first += k_write_batch) {
    const std::size_t batch = std::min(k_write_batch, count - first);
    std::fill(ready.begin(), ready.end(), 0);
    std::size_t next = 0;  // the first buffer of the batch not handed on
    bool handing = false;  // a piece is handing buffers on
    core::run_pieces(pieces, batch, [&](std::size_t j) {
      const std::size_t begin = (first + j) * k_write_piece;
      const std::size_t end = std::min(candidates.size(), begin + k_write_piece);
      {
        json::Writer text(texts[j]);
        for (std::size_t i = begin; i < end; ++i) {
          core::ranked_candidate_to_json(text, candidates[i]);
        }
      }
      std::unique_lock lock(mutex);
      ready[j] = 1;
      if (handing) {
        return;  // the piece handing on will find this buffer
      }
      handing = true;
      while (next < batch && ready[next] != 0) {
        const std::size_t k = next;
        lock.unlock();
        w.raw_values(texts[k]);
        texts[k].clear();
        lock.lock();
        ++next;
      }
      handing = false;
    });
  }
}

}  // namespace

void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest) { json::write(w, manifest); }

void plan_manifest_to_json(json::Writer& w, const PlanManifest& manifest, const core::PieceRunner& pieces) {
  if (!pieces) {
    plan_manifest_to_json(w, manifest);
    return;
  }
  static constexpr auto rec = json_record(json::Tag<PlanManifest>{});
  json::write_record_with(w, rec, manifest, &manifest.candidates, [&](json::Writer& out) {
    out.begin_array();
    write_candidate_items(out, manifest.candidates, pieces);
    out.end_array();
  });
}

std::expected<void, std::error_code> write_plan_manifest_line(json::Sink& sink, const PlanManifest& manifest,
                                                              const core::PieceRunner& pieces) {
  {
    json::Writer w(sink);
    plan_manifest_to_json(w, manifest, pieces);
    ZORBEK_TRY(w.finish());
  }
  return sink.write("\n");
}

json::Result<PlanManifest> plan_manifest_from_text(std::string_view text) {
  return json::read_text<PlanManifest>(text);
}

json::Result<PlanManifest> plan_manifest_from_value(const json::Value& value) {
  return json::read_value<PlanManifest>(value);
}

}  // namespace zorbek::cli::plan
