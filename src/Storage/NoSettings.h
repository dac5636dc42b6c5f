#pragma once

#include "Storage/KeyValueStore.h"

namespace daze {

// The settings of the application's test mode: holds nothing and drops every write.
class NoSettings final : public KeyValueStore
{
public:
    std::optional<QByteArray> data(const QString &) const override { return std::nullopt; }
    void set(const std::optional<QByteArray> &, const QString &) override { }
};

} // namespace daze
