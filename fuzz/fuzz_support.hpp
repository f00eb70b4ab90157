#pragma once
// What the fuzz targets share. A broken expectation stops the run at once
// with its reason, as a crash the fuzzer keeps the input of.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "codec_fixture.hpp"
#include "core/base/error.hpp"
#include "core/ewdiag.hpp"
#include "core/ftrl.hpp"
#include "core/holt.hpp"
#include "core/kalman.hpp"
#include "core/pa.hpp"
#include "core/pca.hpp"
#include "core/rcov_row.hpp"
#include "core/seqtest.hpp"
#include "core/sgd.hpp"

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "%s:%d: expectation broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace fuzz {

// Where a read of one value from `input` ends, or nothing when it refuses.
template <class Reader, class Input, class Read>
std::optional<std::size_t> end_of(Input input, Read read) {
    Reader r(input);
    try {
        read(r);
    } catch (const tamsel::Refusal&) {
        return std::nullopt;
    }
    return r.offset();
}

// The records the codec targets read: every form the codec tests declare,
// the PCA record, a closed realised-covariance block, and saved model records
// with the checks made as they are read.
template <class... T>
struct Types {};
using Records = Types<codec_fixture::Mixed, codec_fixture::Cross, codec_fixture::Strict, codec_fixture::BankHeader,
                      codec_fixture::Constraint, std::vector<codec_fixture::SgdLoss>,
                      std::vector<codec_fixture::GroupKey>, tamsel::Pca, tamsel::RcovRow, tamsel::EwDiag,
                      tamsel::KalmanState, tamsel::HoltState, tamsel::SeqTestState, tamsel::SgdV3, tamsel::PaState,
                      tamsel::FtrlState>;

template <class... T, class F>
void for_each_type(Types<T...>, F& f) {
    (f.template operator()<T>(), ...);
}

// Calls f.template operator()<T>() for each record type T.
template <class F>
void for_each_record(F&& f) {
    for_each_type(Records{}, f);
}

}  // namespace fuzz
