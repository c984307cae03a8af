// Asking Slurm about a job: `scontrol show job -d ID` run as its own process
// (found on PATH, fixed arguments, no shell) and its output read back.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavctl {

// Whether `job_id` is a job id as Slurm writes it in SLURM_JOB_ID: digits
// only, not empty, and short enough to be a number.
[[nodiscard]] bool valid_job_id(std::string_view job_id);

// The standard output of `scontrol show job -d <job_id>`. The error says
// why there is none: no scontrol on PATH, a nonzero status (with what
// scontrol said), a stop request, or no answer within `timeout_seconds`.
[[nodiscard]] std::expected<std::string, std::string> show_job_details(std::string_view job_id,
                                                                       int timeout_seconds = 30);

}  // namespace tavctl
