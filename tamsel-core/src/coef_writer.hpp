#pragma once
// Where a model writes its coefficient rows: one flat list, row after row,
// and each row's width when the caller keeps the rows apart. The caller
// lends lists it keeps warm, so a row that reports coefficients allocates
// nothing once the lists have room.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace tamsel {

class CoefWriter {
public:
    // Empties the lists; `widths` may be null when only the values matter.
    explicit CoefWriter(std::vector<double>& flat, std::vector<std::size_t>* widths = nullptr)
        : flat_(flat), widths_(widths) {
        flat_.clear();
        if (widths_) widths_->clear();
    }

    // Appends a row of `width` zeros for the model to fill. The span holds
    // until the next row is added.
    std::span<double> add(std::size_t width) {
        const std::size_t at = flat_.size();
        flat_.resize(at + width, 0.0);
        if (widths_) widths_->push_back(width);
        return std::span<double>(flat_).subspan(at, width);
    }
    // Appends a copy of `row`.
    void add(std::span<const double> row) {
        flat_.insert(flat_.end(), row.begin(), row.end());
        if (widths_) widths_->push_back(row.size());
    }
    // Appends every row of `rows` and says the model has coefficients.
    bool add_rows(const std::vector<std::vector<double>>& rows) {
        for (const auto& row : rows) add(row);
        return true;
    }
    // The rows of `rows` when there are any; false (none yet) otherwise.
    bool add_rows(const std::optional<std::vector<std::vector<double>>>& rows) {
        return rows && add_rows(*rows);
    }

private:
    std::vector<double>& flat_;
    std::vector<std::size_t>* widths_;
};

}  // namespace tamsel
