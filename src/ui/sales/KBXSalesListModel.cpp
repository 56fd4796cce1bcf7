/*
 * Holds the sales rows as a flat list model. setRows swaps the whole list inside a model reset.
 * data() gives each row's app name as display and accessible text, and its computed height as the
 * size hint that the row delegate reads back.
 */
#include "ui/sales/KBXSalesListModel.h"

#include <QSize>

KBXSalesListModel::KBXSalesListModel(QObject *parent) : QAbstractListModel(parent) {}

void KBXSalesListModel::setRows(QList<KBXSalesSummaryRow> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

const KBXSalesSummaryRow *KBXSalesListModel::rowAt(int row) const
{
    // Out-of-range rows give null, including -1 from an invalid index, so data() answers them with
    // an empty variant.
    return row >= 0 && row < m_rows.size() ? &m_rows[row] : nullptr;
}

int KBXSalesListModel::rowCount(const QModelIndex &parent) const
{
    // Only the invisible root has children, as in any flat list.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant KBXSalesListModel::data(const QModelIndex &index, int role) const
{
    const KBXSalesSummaryRow *row = rowAt(index.row());
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return row->app.name;
    case Qt::SizeHintRole:
        return QSize(0, int(KBXSalesSummary::rowHeight(*row)));
    default:
        return {};
    }
}

Qt::ItemFlags KBXSalesListModel::flags(const QModelIndex &index) const
{
    // Rows are never selected.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}
