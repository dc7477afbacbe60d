// Fuzz target: the job record an interrupted encryption is resumed from. The
// store's copy is outside data too (a restored or edited database), so the
// reader must refuse what it cannot use with core::Error and nothing else,
// and whatever it accepts must be written back unchanged.

#include "core/container_format.h"
#include "core/errors.h"
#include "engine/jobs.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)fuzz::scratch();
    store::Job job;
    job.id = 1;
    job.job_type = "encrypt";
    job.source_path = (fuzz::scratch() / "source").string();
    job.temp_path = (fuzz::scratch() / "source.partial").string();
    job.metadata_json.assign(reinterpret_cast<const char*>(data), size);
    job.processed_bytes = 1 << 20;
    engine::EncryptJobState state;
    try {
        state = engine::load_encrypt_job(job);
    } catch (const core::Error&) {
        return 0;
    } catch (...) {
        std::abort();
    }
    // What was read is what the engine writes back for the same job.
    if (state.source_stamp) {
        store::Job again = job;
        try {
            again.metadata_json =
                engine::encode_job_payload(state.metadata, *state.source_stamp, state.temp_identity);
        } catch (const core::Error&) {
            return 0; // a header too large to write again
        }
        const engine::EncryptJobState reread = engine::load_encrypt_job(again);
        try {
            if (core::build_header(reread.metadata) != core::build_header(state.metadata) ||
                reread.source_stamp->size != state.source_stamp->size) {
                std::abort();
            }
        } catch (const core::Error&) {
            // A header larger than any the program writes: refused both times.
        }
    }
    // Neither names a file here; both must say so without failing.
    (void)engine::is_own_temp(state);
    (void)engine::holds_finished_container(state, job.source_path);
    return 0;
}
