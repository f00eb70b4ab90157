#pragma once
// The `sgd` model: a linear learner by stochastic gradient descent. For now
// its loss and step-size schedule.
#include <variant>

namespace tamsel {

// The loss, with its parameter where it has one; variants in saved order.
struct SgdLoss {
    struct Squared {
        bool operator==(const Squared&) const = default;
    };
    struct Huber {
        double delta = 1.0;
        bool operator==(const Huber&) const = default;
    };
    struct Quantile {
        double tau = 0.5;
        bool operator==(const Quantile&) const = default;
    };
    struct EpsilonInsensitive {
        double eps = 0.1;
        bool operator==(const EpsilonInsensitive&) const = default;
    };
    struct Poisson {
        bool operator==(const Poisson&) const = default;
    };
    struct Logistic {
        bool operator==(const Logistic&) const = default;
    };
    std::variant<Squared, Huber, Quantile, EpsilonInsensitive, Poisson, Logistic> value;
    bool operator==(const SgdLoss&) const = default;
};

// The step-size schedule; variants in saved order.
struct LearningRate {
    struct Constant {
        bool operator==(const Constant&) const = default;
    };
    struct InvScaling {
        double power = 0.5;
        bool operator==(const InvScaling&) const = default;
    };
    struct AdaGrad {
        bool operator==(const AdaGrad&) const = default;
    };
    std::variant<Constant, InvScaling, AdaGrad> value;
    bool operator==(const LearningRate&) const = default;
};

}  // namespace tamsel
