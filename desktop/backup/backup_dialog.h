#pragma once

#include <QDialog>

#include <cstdint>

class QCheckBox;

namespace desktop {

/// Says what a backup will hold and offers to include the encrypted files the vault tracks (on
/// by default, with their number and total size). Continue accepts, Cancel rejects (the default
/// when the dialog is closed). Owns no application state.
class BackupContentsDialog : public QDialog
{
    Q_OBJECT

public:
    /// `file_count` and `total_bytes` are the tracked files that can be included; `missing_count`
    /// those listed but no longer found.
    BackupContentsDialog(std::size_t file_count,
                         std::uintmax_t total_bytes,
                         std::size_t missing_count,
                         QWidget* parent = nullptr);

    bool include_vault_files() const;

private:
    QCheckBox* m_include = nullptr;
};

} // namespace desktop
