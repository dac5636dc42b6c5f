#pragma once

#include "Model/GridLayout.h"
#include "Model/JsonCoding.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>

namespace daze {

// A layout the user designed. The designer keeps columns and rows within 1…8, the cells covering
// the raster exactly, slots 0, 1, 2… in the order of the cells' top-left corners row by row, and a
// name that is not blank. Nothing here checks that: stored layouts are read as they come.
struct CustomGridLayout
{
    QUuid id; // the identity a custom LayoutSelection names
    QString name;
    int columns = 0;
    int rows = 0;
    QList<GridCell> cells; // in slot order; their number is the tile count

    bool operator==(const CustomGridLayout &) const = default;

    GridShape shape() const { return GridShape { columns, rows, cells }; }
};

size_t qHash(const CustomGridLayout &layout, size_t seed = 0) noexcept;

// {"id", "name", "columns", "rows", "cells": [GridCell…]}, all required.
Json toJson(const CustomGridLayout &layout);

template<>
CustomGridLayout fromJson<CustomGridLayout>(const Json &json, const CodingPath &path);

} // namespace daze

template<>
struct std::hash<daze::CustomGridLayout>
{
    size_t operator()(const daze::CustomGridLayout &layout) const noexcept { return daze::qHash(layout); }
};
