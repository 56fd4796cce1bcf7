#pragma once

#include "application/KBXSalesSummary.h"

#include <QAbstractListModel>

// The rows of the sales list: one per app, in display order. Each row's height is
// its size hint (79 plus 76 per ready-for-sale purchase); the delegate paints it.
class KBXSalesListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit KBXSalesListModel(QObject *parent = nullptr);

    void setRows(QList<KBXSalesSummaryRow> rows);
    const QList<KBXSalesSummaryRow> &rows() const { return m_rows; }
    const KBXSalesSummaryRow *rowAt(int row) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

private:
    QList<KBXSalesSummaryRow> m_rows;
};
