// The restore manager, the restore preparation, the backup chooser and the
// point manager offscreen, over projects made through the engine: what they
// list, their checks and messages, points deleted and files extracted and
// restored, compared with the source at each point; and the job protocol
// under the progress dialog: cancelled and failed jobs never count as done.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <win32/process.h>
#include <win32/sync.h>

#include "PointDialogs.h"
#include "PointFixture.h"
#include "RestoreManager.h"
#include "afxfiledlg.h"
#include "VanduBackup.h"
#include "vandu/gui_test.h"

namespace {

using namespace pointtest;
using mrvtest::NewFolder;

// The dialogs are modal, so the tests queue their steps with When and then call DoModal, which
// runs them from its own event loop. Message boxes are replaced by a hook that records the text
// and answers at once; a real box would wait for a user.
class PointDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    vandu::EnsureGuiApplication();
    static const int engine = BackupInit();
    ASSERT_NE(engine, 0);
    vandu::MessageBoxHook() = [this](HWND, const std::string& text, const std::string&, UINT type) {
      shown.push_back(text);
      // The low four bits of the type say which buttons the box has. A yes/no question gets the
      // test's `answer`, read at the moment of asking, and other boxes get OK.
      return (type & 0xF) == MB_YESNO ? answer : IDOK;
    };
  }
  // The hook captures this fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { vandu::MessageBoxHook() = nullptr; }
  // The messages shown since the last call, as string-table ids (0 for others).
  std::vector<UINT> Shown() {
    static const UINT ids[] = {
        IDS_ALREADY_OPEN,   IDS_DELETE_FAILED,      IDS_CONFIRM_DELETE,    IDS_EXTRACT_FAILED,
        IDS_EXTRACT_DONE,   IDS_CHOOSE_POINT,       IDS_NO_POINT_CHECKED,  IDS_CONFIRM_DELETE_FIRST,
        IDS_SET_DONE,       IDS_SET_FAILED,         IDS_SELECT_FILE_FIRST, IDS_THRESHOLD_RANGE,
        IDS_NO_FOLDER_NAME, IDS_RESTORE_WHERE,      IDS_SAME_NAME_EXISTS,  IDS_OPEN_FAILED,
        IDS_WRONG_PASSWORD, IDS_NOTHING_TO_RESTORE, IDS_OPERATION_FAILED};
    std::vector<UINT> out;
    for (const std::string& t : shown) {
      // An unknown text stays in the result as 0 and is not dropped, so an unexpected message
      // makes the comparison in the test fail.
      UINT found = 0;
      for (UINT id : ids)
        if (t == vandu::GbkToUtf8(ToAnsi(ToolString(id)))) found = id;
      // This message may carry more text after a line feed, so a match at the start of the text is
      // enough; rfind with position 0 looks nowhere else.
      if (!found && t.rfind(vandu::GbkToUtf8(ToAnsi(ToolString(IDS_SAME_NAME_EXISTS))) + "\n", 0) == 0)
        found = IDS_SAME_NAME_EXISTS;
      out.push_back(found);
    }
    shown.clear();
    return out;
  }
  // A project of three points over a fresh source.
  ProjectMaker Project(BYTE type = 1, const char* password = "") {
    // Three state functions give three points, and m.states[i] is the source's tree as point i
    // saved it. The check is an EXPECT because an ASSERT cannot be used in a function that returns
    // a value.
    ProjectMaker m;
    m.source = NewFolder() + u"\\src";
    EXPECT_TRUE(m.Make(NewFolder(), u"Box", type, password, {FirstState, SecondState, ThirdState}));
    return m;
  }
  // The password is left at its default, so this fits projects made without one, under the name
  // Box.
  static ProjectInfo Info(const ProjectMaker& m, BYTE type = 1) {
    ProjectInfo p;
    p.path = m.project;
    p.name = u"Box";
    p.protectionType = type;
    return p;
  }
  // A double click as the mouse makes it: a press that selects, then the double click.
  static void DoubleClick(CListCtrl& list, int row) {
    CPoint p = RowCentre(list, row, 40);
    vandu::test::Click(&list, p.x, p.y);
    vandu::test::Mouse(&list, QEvent::MouseButtonDblClick, p.x, p.y);
  }
  static CPoint RowCentre(CListCtrl& list, int row, int x = 80) {
    CRect r;
    // The row gives just the height; x stays a fixed distance from the left edge, whatever the
    // widths of the columns.
    list.GetItemRect(row, &r, LVIR_BOUNDS);
    return CPoint(x, r.CenterPoint().y);
  }
  // Runs `steps` once the dialog with the template is open.
  static void When(UINT templateId, std::function<void(CDialog*)> steps) {
    // Must be called before whatever opens the dialog, since that call blocks until the dialog
    // closes. The timer looks every 10 ms from the dialog's event loop. `steps` is copied, but
    // what it captures by reference must live until it has run.
    auto* t = new QTimer;
    QObject::connect(t, &QTimer::timeout, [t, templateId, steps] {
      if (CDialog* d = CDialog::FindOpen(templateId)) {
        // Stopped before the steps run: they may open further dialogs with event loops of their
        // own, in which a live timer would start the same steps again.
        t->stop();
        t->deleteLater();
        steps(d);
      }
    });
    t->start(10);
  }
  std::vector<std::string> shown;
  int answer = IDYES;
};

// ---- the job protocol ----

struct TestJob : BackupJob {
  // Written by the worker thread and read by the test thread, hence atomic.
  std::atomic<bool> ended{false};
  std::function<BOOL(TestJob*)> work;
};
DWORD TestWorker(void* p) {
  auto* job = static_cast<TestJob*>(p);
  // The mutex is held for the whole job, so whoever gets it afterwards knows that the worker is
  // done with the job's memory.
  WaitForSingleObject(job->mutex, INFINITE);
  const BOOL ok = job->work(job);
  // Posted while the mutex is still held, so the finish message arrives about 50 ms before the job
  // really ends. A run dialog that trusted the message alone would return too early, with `ended`
  // still false.
  PostMessageA(job->progressWindow, WM_JOB_FINISHED, ok ? 1 : 0, 0);
  Sleep(50);  // the run dialog must still wait for the end
  job->ended = true;
  ReleaseMutex(job->mutex);
  return 0;
}

// The outcome must follow the worker's result and not the progress numbers, and RunJob must return
// just after the worker has released the job.
TEST_F(PointDialogs, JobsEndAsTheWorkerSaysAndOnlyAfterTheWorker) {
  struct Case {
    const char* name;
    std::function<BOOL(TestJob*)> work;
    bool cancel;
    JobOutcome want;
  } cases[] = {
      {"done at once",
       [](TestJob* j) {
         JobSucceeded(j);
         return TRUE;
       },
       false, JOB_SUCCEEDED},
      {"failed, counter past its total",
       [](TestJob* j) {
         // A counter of 9 out of 5 looks more than complete; the FALSE returned must still make
         // the job a failure.
         j->total = 5;
         j->counter = 9;
         return FALSE;
       },
       false, JOB_FAILED},
      {"cancelled in the middle",
       [](TestJob* j) {
         BeginJobWork(j, 1000);
         // Nothing but the stop flag ends this loop, so the case finishes just if the Cancel
         // button reaches the worker.
         while (j->stop != 1) {
           j->counter = j->counter + 1;
           Sleep(5);
         }
         return FALSE;
       },
       true, JOB_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestJob job;
    job.work = c.work;
    // The click comes 150 ms after the dialog is found. At 5 ms or more a step the worker has then
    // done some 30 of its 1000 steps, well within the work.
    if (c.cancel)
      When(IDD_PROGRESS, [](CDialog* d) {
        // Esc does not close it; its Cancel button does.
        QTimer::singleShot(150, [d] { d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK); });
      });
    EXPECT_EQ(RunJob(nullptr, &job, TestWorker, u"working", FALSE), c.want);
    // The job is a local of this loop: a return before the worker's last write would leave that
    // thread writing into an object already destroyed.
    EXPECT_TRUE(job.ended) << "returned before the worker let the job go";
    EXPECT_EQ(job.mutex, nullptr);
  }
  // The prompts of a run that failed: the failure text, never the success text.
  TestJob failing;
  failing.work = [](TestJob*) { return FALSE; };
  std::vector<std::string> prompts;
  // The result is shown in a dialog of its own and not in a message box, so the hook does not see
  // it; these steps read its text and close it.
  When(IDD_RESULT_PROMPT, [&](CDialog* d) {
    CString text;
    d->GetDlgItemText(IDC_PROMPT_TEXT, text);
    prompts.push_back(vandu::GbkToUtf8(text.Std()));
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  EXPECT_FALSE(RunBackupJob(nullptr, &failing, TestWorker, IDS_RESTORING, IDS_RESTORE_DONE, IDS_RESTORE_FAILED));
  // Comparing the whole list also rules out a second prompt after the failure text.
  EXPECT_EQ(prompts, std::vector<std::string>{vandu::GbkToUtf8(ToAnsi(ToolString(IDS_RESTORE_FAILED)))});
}

// ---- the chooser ----

TEST_F(PointDialogs, ChooserListsPointsNewestFirstAndProjectsAsGiven) {
  CBackupChooserDlg points;
  points.mode = CBackupChooserDlg::MODE_POINT;
  // The entries go in oldest first, 1 to 4 December, and just the oldest has the flag 1 of a
  // restorable point. With the newest on top, entry i appears in row 3 - i.
  for (int i = 0; i < 4; ++i)
    points.entries.push_back(PointEntry{u"2026-12-0" + FromAnsi(std::to_string(i + 1)) + u" 10:00:00",
                                        u"n" + FromAnsi(std::to_string(i)), i == 0 ? 1u : 0u});
  // Index 3 is the newest entry, which the dialog shows selected in row 0.
  points.selectedRow = 3;
  When(IDD_BACKUP_CHOOSER, [&](CDialog* d) {
    auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_CHOOSER_LIST));
    CString title;
    d->GetWindowText(title);
    EXPECT_EQ(vandu::GbkToUtf8(title.Std()), "选择备份点");
    ASSERT_EQ(list->GetItemCount(), 4);
    EXPECT_EQ(std::string(list->GetItemText(0, 0)), "2026-12-04 10:00:00");
    EXPECT_EQ(vandu::GbkToUtf8(list->GetItemText(0, 1).Std()), "(最后一次备份)n3");
    // The chooser marks the last backup but not the first one, unlike the point manager's list.
    EXPECT_EQ(std::string(list->GetItemText(3, 1)), "n0");
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 0) << "the newest preselected";
    LVITEM it{};
    it.mask = LVIF_IMAGE;
    it.iItem = 3;
    list->GetItem(&it);
    // Row 3 is entry 0, the one restorable point, and row 0 is a broken one. The two images are
    // compared with each other, so their numbers in the image list do not matter.
    const int ok = it.iImage;
    it.iItem = 0;
    list->GetItem(&it);
    EXPECT_NE(it.iImage, ok) << "broken points have their own icon";
    CPoint p = RowCentre(*list, 1);
    vandu::test::Click(list, p.x, p.y);
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  ASSERT_EQ(points.DoModal(), IDOK);
  EXPECT_EQ(points.selectedRow, 1u) << "the second-newest row: point 4 - 1 - 1 = 2";

  // The row chosen with the keyboard is the one taken, as a clicked one is.
  for (const auto& [keys, row] : {std::pair{"Down", 1u}, std::pair{"Down Down Up", 1u}, std::pair{"End", 3u}}) {
    // A new dialog for each key sequence, so every run starts at row 0 again: "Down Down Up" goes
    // through rows 1 and 2 back to 1, and "End" goes to row 3.
    CBackupChooserDlg keyed;
    keyed.mode = CBackupChooserDlg::MODE_POINT;
    keyed.entries = points.entries;
    keyed.selectedRow = 3;
    When(IDD_BACKUP_CHOOSER, [&, keys = std::string(keys)](CDialog* d) {
      auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_CHOOSER_LIST));
      list->SetFocus();
      for (size_t at = 0; at < keys.size();) {
        // After the last key find returns npos, which min cuts to the length of the text; `at`
        // then passes the end and the loop stops.
        const size_t end = std::min(keys.find(' ', at), keys.size());
        const std::string key = keys.substr(at, end - at);
        QTest::keyClick(list->Widget(), key == "Down" ? Qt::Key_Down : key == "Up" ? Qt::Key_Up : Qt::Key_End);
        at = end + 1;
      }
      EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), static_cast<int>(row)) << keys;
      d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    });
    ASSERT_EQ(keyed.DoModal(), IDOK);
    EXPECT_EQ(keyed.selectedRow, row) << keys;
  }

  CBackupChooserDlg projects;
  projects.mode = CBackupChooserDlg::MODE_PROJECT;
  // Projects keep the order given, so here the row and the entry index are the same: 1 goes in and
  // row 1 is selected, a click on row 0 brings 0 back.
  projects.entries = {PointEntry{u"C:\\bk\\Box\\Box.ibp", u"", 1}, PointEntry{u"D:\\bk\\Box\\Box.ibp", u"", 1}};
  projects.selectedRow = 1;
  When(IDD_BACKUP_CHOOSER, [&](CDialog* d) {
    auto* list = static_cast<CListCtrl*>(d->GetDlgItem(IDC_CHOOSER_LIST));
    CString title;
    d->GetWindowText(title);
    EXPECT_EQ(vandu::GbkToUtf8(title.Std()), "请选择一个备份");
    EXPECT_EQ(list->GetColumnCount(), 1);
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 1);
    CPoint p = RowCentre(*list, 0);
    vandu::test::Click(list, p.x, p.y);
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  ASSERT_EQ(projects.DoModal(), IDOK);
  EXPECT_EQ(projects.selectedRow, 0u);
}

// ---- the point manager ----

TEST_F(PointDialogs, PointManagerListsBrowsesExtractsAndDeletes) {
  ProjectMaker m = Project();
  ASSERT_EQ(m.states.size(), 3u);
  // A threshold out of range is rewritten with 10.
  ASSERT_TRUE(WriteThresholdFile(m.project, 150));
  const std::u16string out = NewFolder();
  // The stamps, oldest first, name the points' folders and archives on disk; they are used below
  // to find an archive and to tell which points remain.
  const std::vector<std::string> before = Stamps(m.project);
  CPointManagerDlg dlg;
  dlg.project = Info(m);
  When(IDD_POINT_MANAGER, [&](CDialog* d) {
    auto* mgr = static_cast<CPointManagerDlg*>(d);
    CListCtrl& points = mgr->PointList();
    CListCtrl& files = mgr->FileList();
    EXPECT_EQ(ItemText(d, IDC_THRESHOLD), u"10");
    int value = 0;
    // Read from the disk again: the dialog must have corrected the file itself and not just its
    // edit field.
    EXPECT_TRUE(ReadThresholdFile(m.project, &value));
    EXPECT_EQ(value, 10);
    ASSERT_EQ(points.GetItemCount(), 3);
    EXPECT_EQ(std::string(points.GetItemText(0, 0)), "1");
    EXPECT_EQ(vandu::GbkToUtf8(points.GetItemText(0, 2).Std()), "(首次备份)note 1");
    EXPECT_EQ(vandu::GbkToUtf8(points.GetItemText(2, 2).Std()), "(最后一次备份)note 3");
    // A date and time as in "2026-12-04 10:00:00" has 19 characters.
    EXPECT_EQ(points.GetItemText(1, 1).GetLength(), 19);
    EXPECT_TRUE(points.GetExtendedStyle() & LVS_EX_CHECKBOXES);

    // Nothing chosen yet.
    d->GetDlgItem(IDC_EXTRACT)->SendMessage(BM_CLICK);
    d->GetDlgItem(IDC_DELETE_POINTS)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), (std::vector<UINT>{IDS_SELECT_FILE_FIRST, IDS_NO_POINT_CHECKED}));

    // Chosen with the keyboard, point 2 shows its files as a clicked one does.
    points.SetFocus();
    // Nothing is selected yet, so the first Down reaches row 0 and the second row 1, which is
    // point 2.
    QTest::keyClick(points.Widget(), Qt::Key_Down);
    QTest::keyClick(points.Widget(), Qt::Key_Down);
    // Lets work that the key presses may have queued run before the lists are looked at.
    QCoreApplication::processEvents();
    EXPECT_EQ(points.GetNextItem(-1, LVNI_SELECTED), 1);
    EXPECT_EQ(mgr->selectedPoint, 1u);
    EXPECT_EQ(files.GetItemCount(), 3) << "point 2's top folder";
    // Point 2: its top folder, then docs.
    CPoint p = RowCentre(points, 1);
    vandu::test::Click(&points, p.x, p.y);
    ASSERT_EQ(files.GetItemCount(), 3) << "docs, top.txt and abcd.txt: no \"..\" at the point's root";
    std::map<std::string, std::string> types;
    for (int r = 0; r < 3; ++r) types[files.GetItemText(r, 0).Std()] = vandu::GbkToUtf8(files.GetItemText(r, 2).Std());
    EXPECT_EQ(types["docs"], "文件夹");
    EXPECT_EQ(types["top.txt"], "TXT 文件");
    EXPECT_EQ(types.count(".."), 0u);
    // Nothing chosen yet cannot be extracted.
    d->GetDlgItem(IDC_EXTRACT)->SendMessage(BM_CLICK);
    // Choosing a point fills the file list but selects no file in it, so extraction has to ask for
    // one.
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_SELECT_FILE_FIRST});
    // A file row reached with the keyboard is the one taken, the first one too.
    files.SetFocus();
    QTest::keyClick(files.Widget(), Qt::Key_Down);
    // Row 0 is a valid choice, so the row number alone could not tell it from no choice; the flag
    // does.
    EXPECT_TRUE(mgr->fileSelected);
    const DWORD reached = mgr->selectedFileRow;
    QTest::keyClick(files.Widget(), Qt::Key_Down);
    EXPECT_EQ(mgr->selectedFileRow, reached + 1);
    QTest::keyClick(files.Widget(), Qt::Key_Up);
    EXPECT_TRUE(mgr->fileSelected);
    EXPECT_EQ(mgr->selectedFileRow, reached);
    // The row of docs is looked up by its name, so the test does not depend on how the list is
    // sorted.
    int docs = -1;
    for (int r = 0; r < files.GetItemCount(); ++r)
      if (files.GetItemText(r, 0) == "docs") docs = r;
    ASSERT_GE(docs, 0);
    DoubleClick(files, docs);
    // The folder is kept relative to the point's root with a trailing backslash, and is empty at
    // the root itself.
    EXPECT_EQ(mgr->currentFolder, u"docs\\");
    ASSERT_EQ(files.GetItemCount(), 4) << "..; 深层, 说明.txt, 新.txt";
    EXPECT_TRUE(files.GetItemText(1, 1).IsEmpty() || files.GetItemText(2, 1).IsEmpty()) << "a folder has no size";
    // ".." below the top is the whole folder: docs of point 2 into out.
    vandu::test::Click(&files, 40, RowCentre(files, 0).y);
    // A single click on ".." selects it as something to extract; the double click further down is
    // what goes up a level.
    EXPECT_TRUE(mgr->fileSelected);
    mgr->ExtractTo(out);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_EXTRACT_DONE});
    // The trailing backslash names the same target, so docs is found there and the second
    // extraction is refused.
    mgr->ExtractTo(out + u"\\");
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_SAME_NAME_EXISTS}) << "docs is there now";
    // One file of point 2, one level up.
    DoubleClick(files, 0);
    EXPECT_TRUE(mgr->currentFolder.empty());
    for (int r = 0; r < files.GetItemCount(); ++r)
      if (files.GetItemText(r, 0) == "top.txt") vandu::test::Click(&files, 40, RowCentre(files, r).y);
    mgr->ExtractTo(out);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_EXTRACT_DONE});

    // A point whose archive went missing: the extraction fails and says so.
    vandu::test::Click(&points, p.x, RowCentre(points, 2).y);
    // Choosing another point filled the file list anew, so docs has to be found and selected
    // again, now from point 3.
    for (int r = 0; r < files.GetItemCount(); ++r)
      if (files.GetItemText(r, 0) == "docs") vandu::test::Click(&files, 40, RowCentre(files, r).y);
    const std::u16string folder = m.project.substr(0, m.project.find_last_of(u'\\') + 1);
    // Each point has a folder named by its stamp and the project's GUID, holding an archive named
    // by the stamp again.
    const std::u16string archive = folder + FromAnsi(before[2]) + u"{6A3C1E2B-0000-4000-8000-00000000B0C5}\\backup" +
                                   FromAnsi(before[2]) + u".vkb";
    const std::u16string aside = archive + u".aside";
    // Moved aside and not deleted, because point 3 is restored in full at the end of this test.
    ASSERT_TRUE(MoveFileW(archive.c_str(), aside.c_str()));
    // A new, empty target, so that the failure can come just from the missing archive and not from
    // a name already taken.
    mgr->ExtractTo(NewFolder());
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_EXTRACT_FAILED});
    ASSERT_TRUE(MoveFileW(aside.c_str(), archive.c_str()));

    // Ticking the first point asks the longer question; No deletes nothing.
    points.SetCheck(0, TRUE);
    // The hook reads `answer` when the question comes up, which is inside the click, so it has to
    // be set first.
    answer = IDNO;
    d->GetDlgItem(IDC_DELETE_POINTS)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_CONFIRM_DELETE_FIRST});
    // Counted in the project on disk, not in the list, which could look right while the project
    // had changed.
    EXPECT_EQ(Stamps(m.project).size(), 3u);
    // The middle point ticked by a click on its box and deleted.
    points.SetCheck(0, FALSE);
    CRect box;
    points.GetCheckRect(1, &box);
    vandu::test::Click(&points, box.CenterPoint().x, box.CenterPoint().y);
    EXPECT_TRUE(points.GetCheck(1));
    answer = IDYES;
    d->GetDlgItem(IDC_DELETE_POINTS)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_CONFIRM_DELETE});
    EXPECT_EQ(points.GetItemCount(), 2) << "the list is read again";
    // After the list is read again no point is chosen, so there are no files to show.
    EXPECT_EQ(files.GetItemCount(), 0);
    // DoModal returns just when the dialog closes, so the steps end with this.
    d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);

  // What was extracted is what the source held at point 2.
  EXPECT_EQ(Difference(Below(m.states[1], u"docs\\"), TreeOf(out + u"\\docs\\")), "");
  Tree top;
  // Keeps the entries directly in `out`: names without a backslash, or with their first one at the
  // very end. "docs\" has it at index 4 of 5 characters and stays; a file inside docs does not.
  for (const auto& [name, state] : TreeOf(out + u"\\"))
    if (name.find(u'\\') == std::u16string::npos || name.find(u'\\') + 1 == name.size()) top[name] = state;
  Tree want;
  want[u"top.txt"] = m.states[1].at(u"top.txt");
  want[u"docs\\"] = m.states[1].at(u"docs\\");
  EXPECT_EQ(Difference(want, top), "") << "top.txt beside docs, nothing else";
  // The middle point is gone from the project and from its folder; the others restore as they were.
  const std::vector<std::string> after = Stamps(m.project);
  EXPECT_EQ(after, (std::vector<std::string>{before[0], before[2]}));
  const std::u16string folder = m.project.substr(0, m.project.find_last_of(u'\\') + 1);
  // The project no longer lists the point, and the folder that held its archive must be gone as
  // well.
  EXPECT_EQ(GetFileAttributesW((folder + FromAnsi(before[1]) + u"{6A3C1E2B-0000-4000-8000-00000000B0C5}").c_str()),
            INVALID_FILE_ATTRIBUTES);
  const std::u16string restored = NewFolder();
  ASSERT_EQ(RestoreStamp(m.project, before[0], restored, u"p1"), 0u);
  // Later points need the earlier archives, so restoring point 3 exactly shows that what it needed
  // from the deleted point 2 was kept.
  ASSERT_EQ(RestoreStamp(m.project, before[2], restored, u"p3"), 0u);
  EXPECT_EQ(Difference(m.states[0], TreeOf(restored + u"\\p1\\")), "");
  EXPECT_EQ(Difference(m.states[2], TreeOf(restored + u"\\p3\\")), "");
}

// A deletion of the first point carries its files into the next one; one
// cancelled in the middle leaves every point listed and restoring as it was.
void BigFirstState(const std::u16string& src) {
  FirstState(src);
  CreateDirectoryW((src + u"\\bulk").c_str(), nullptr);
  // 24 files of 1 MiB give the deletion enough to carry that it can be caught in the middle.
  // Random bytes do not shrink when packed, and a seed for each file makes them all different.
  for (int i = 0; i < 24; ++i)
    mrvtest::WriteFileBytes(src + u"\\bulk\\f" + FromAnsi(std::to_string(i)) + u".bin",
                            mrvtest::RandomBytes(1 << 20, 100 + i));
}

TEST_F(PointDialogs, CancelledDeletionLeavesTheProjectConsistent) {
  ProjectMaker m;
  m.source = NewFolder() + u"\\src";
  ASSERT_TRUE(m.Make(NewFolder(), u"Box", 1, "", {BigFirstState, SecondState}));
  const std::vector<std::string> before = Stamps(m.project);
  CPointManagerDlg dlg;
  dlg.project = Info(m);
  int percentAtCancel = -1;
  When(IDD_POINT_MANAGER, [&](CDialog* d) {
    auto* mgr = static_cast<CPointManagerDlg*>(d);
    // The first point is the one whose files must move into the next, so its deletion takes long
    // enough to cancel.
    mgr->PointList().SetCheck(0, TRUE);
    // Queued from inside the manager's steps and before the click below, which does not return
    // until the deletion has ended.
    When(IDD_PROGRESS, [&](CDialog* progress) {
      auto* poll = new QTimer;
      QObject::connect(poll, &QTimer::timeout, [poll, progress, &percentAtCancel] {
        const int percent = static_cast<CBackupProgressDlg*>(progress)->Percent();
        // Waits until some progress shows, so that the cancel falls into the copying and not
        // before it.
        if (percent <= 0) return;
        // The timer goes before the click, so that it cannot press Cancel a second time while the
        // dialog is closing.
        poll->stop();
        poll->deleteLater();
        percentAtCancel = percent;
        progress->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
      });
      poll->start(5);
    });
    d->GetDlgItem(IDC_DELETE_POINTS)->SendMessage(BM_CLICK);
    // A cancelled deletion is reported like a failed one; there is no message of its own for it.
    EXPECT_EQ(Shown(), (std::vector<UINT>{IDS_CONFIRM_DELETE_FIRST, IDS_DELETE_FAILED}));
    EXPECT_EQ(mgr->PointList().GetItemCount(), 2);
    d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_GT(percentAtCancel, 0);
  // If the deletion ended before the timer saw it, these two checks fail, instead of letting the
  // test pass without a real cancel.
  EXPECT_LT(percentAtCancel, 100) << "cancelled in the middle";
  ASSERT_EQ(Stamps(m.project), before) << "the project opens with both points";
  const std::u16string restored = NewFolder();
  for (size_t i = 0; i < before.size(); ++i) {
    const std::u16string folder = u"p" + FromAnsi(std::to_string(i));
    ASSERT_EQ(RestoreStamp(m.project, before[i], restored, folder), 0u) << i;
    // Both points are compared in full: the first must still have its files, and the second must
    // not show half of what was being moved into it.
    EXPECT_EQ(Difference(m.states[i], TreeOf(restored + u"\\" + folder + u"\\")), "") << i;
  }
}

TEST_F(PointDialogs, ThresholdIsCheckedWrittenAndRemoved) {
  ProjectMaker m;
  m.source = NewFolder() + u"\\src";
  ASSERT_TRUE(m.Make(NewFolder(), u"Box", 1, "", {FirstState}));
  // A 0 in the file is shown as it is, not replaced by 10 as the 150 in the test above was; it is
  // refused only when OK is pressed.
  ASSERT_TRUE(WriteThresholdFile(m.project, 0));
  CPointManagerDlg dlg;
  dlg.project = Info(m);
  When(IDD_POINT_MANAGER, [&](CDialog* d) {
    auto* check = static_cast<CButton*>(d->GetDlgItem(IDC_THRESHOLD_CHECK));
    EXPECT_EQ(check->GetCheck(), BST_CHECKED);
    EXPECT_EQ(ItemText(d, IDC_THRESHOLD), u"0");
    EXPECT_EQ(vandu::GbkToUtf8(static_cast<CPointManagerDlg*>(d)->PointList().GetItemText(0, 2).Std()),
              "(首次备份)(最后一次备份)note 1")
        << "a single point is the first and the last";
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_THRESHOLD_RANGE});
    // The refused 0 is replaced in the field by 1, the lowest number OK accepts here.
    EXPECT_EQ(ItemText(d, IDC_THRESHOLD), u"1");
    SetItemText(d, IDC_THRESHOLD, u"42");
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_SET_DONE});
    // Two digits and a terminator, each of two bytes with the low one first: six bytes in all.
    EXPECT_EQ(mrvtest::ReadFileBytes(ThresholdFilePath(m.project)), (mrvtest::Bytes{'4', 0, '2', 0, 0, 0}));
    check->SendMessage(BM_CLICK);
    EXPECT_FALSE(d->GetDlgItem(IDC_THRESHOLD)->IsWindowEnabled());
    // Clearing the check box just disables the field; the file goes when OK is pressed. OK leaves
    // the dialog open, so it has to be closed with Cancel.
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_SET_DONE});
    EXPECT_FALSE(mrvtest::Exists(ThresholdFilePath(m.project)));
    d->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// ---- the restore preparation and the restore manager ----

TEST_F(PointDialogs, PreparationChecksThenRestoresTheChosenPoint) {
  ProjectMaker m = Project();
  const std::u16string into = NewFolder();
  CRestorePrepDlg prep;
  prep.project = Info(m);
  std::u16string lastName;
  When(IDD_RESTORE_PREP, [&](CDialog* d) {
    // Saved now because the steps below overwrite the field; its form is checked after the dialog
    // has closed.
    lastName = ItemText(d, IDC_BACKUP_NAME);
    EXPECT_EQ(ItemText(d, IDC_LAST_TIME).size(), 19u);
    EXPECT_FALSE(d->GetDlgItem(IDC_CHOOSE_POINT)->IsWindowEnabled());
    // Manual without a choice, then without a location, then without a name.
    d->GetDlgItem(IDC_RADIO_MANUAL)->SendMessage(BM_CLICK);
    EXPECT_TRUE(d->GetDlgItem(IDC_CHOOSE_POINT)->IsWindowEnabled());
    // This is the first of four refusals. Their messages pile up and are compared together below,
    // which also proves the order of the checks: point, location, empty name, name taken.
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    When(IDD_BACKUP_CHOOSER, [](CDialog* c) {
      auto* list = static_cast<CListCtrl*>(c->GetDlgItem(IDC_CHOOSER_LIST));
      EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 0);
      vandu::test::Click(list, 60, RowCentre(*list, 1).y);
      c->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    });
    d->GetDlgItem(IDC_CHOOSE_POINT)->SendMessage(BM_CLICK);
    auto* prepDlg = static_cast<CRestorePrepDlg*>(d);
    // Row 1 of three is the middle point from either end, so the index alone would not show a
    // wrong direction; the time compared next ties it to the entry.
    EXPECT_EQ(prepDlg->selectedIndex, 1u) << "the second-newest of three";
    EXPECT_EQ(ItemText(d, IDC_CHOSEN_TIME), prepDlg->points[1].time);
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    SetItemText(d, IDC_PROJECT_PATH, into + u"\\");
    SetItemText(d, IDC_BACKUP_NAME, u"");
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    // A folder of that name is made first, so the restore must refuse and not write into it.
    CreateDirectoryW((into + u"\\taken").c_str(), nullptr);
    SetItemText(d, IDC_BACKUP_NAME, u"taken");
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    EXPECT_EQ(Shown(),
              (std::vector<UINT>{IDS_CHOOSE_POINT, IDS_RESTORE_WHERE, IDS_NO_FOLDER_NAME, IDS_SAME_NAME_EXISTS}));
    SetItemText(d, IDC_BACKUP_NAME, u"second");
    // Queued before OK is pressed, because the restore and its result prompt both run inside that
    // click.
    When(IDD_RESULT_PROMPT, [](CDialog* r) { r->GetDlgItem(IDOK)->SendMessage(BM_CLICK); });
    d->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(prep.DoModal(), IDOK);
  EXPECT_TRUE(prep.restoreSucceeded);
  EXPECT_EQ(prep.restoreDestination, into) << "without its trailing backslash";
  // The name proposed: the project's, "_", the time with "_" for ":".
  ASSERT_EQ(lastName.size(), 23u);
  EXPECT_EQ(lastName.substr(0, 4), u"Box_");
  // "Box_" takes indexes 0 to 3 and the date 4 to 13, so the blank before the time is at 14. The
  // hour follows at 15 and 16, and at 17 stands what was the first colon.
  EXPECT_EQ(lastName[14], u' ');
  EXPECT_EQ(lastName.substr(17, 1), u"_");
  EXPECT_EQ(Difference(m.states[1], TreeOf(into + u"\\second\\")), "");
}

// The manager, hearing which icons it sets on itself.
struct IconWatchingManager : CRestoreManagerDlg {
  // Keyed by the message's wParam: 1 for the big icon, 0 for the small one.
  std::map<WPARAM, HICON> icons;
  LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
    if (msg == WM_SETICON) icons[wParam] = reinterpret_cast<HICON>(lParam);
    // The message is passed on after being noted, so the manager behaves as it would without the
    // watching.
    return CRestoreManagerDlg::WindowProc(msg, wParam, lParam);
  }
};

TEST_F(PointDialogs, ManagerShowsTheProgramIconAndItsAboutEntry) {
  IconWatchingManager manager;
  // A command line's file that is not there has no long form: nothing is
  // opened and nothing said.
  manager.startupPath = u"C:\\nowhere\\gone.ibp";
  bool aboutShown = false;
  When(IDD_RESTORE_MANAGER, [&](CDialog* d) {
    // Ends the dialog when the steps are left by any way out. A failed ASSERT returns early from
    // the lambda, and without this DoModal would then wait forever.
    struct Close {
      CDialog* d;
      ~Close() { d->EndDialog(IDCANCEL); }
    } close{d};
    EXPECT_TRUE(shown.empty());
    // The path is used up even though nothing was opened.
    EXPECT_TRUE(manager.startupPath.empty());
    EXPECT_TRUE(manager.project.path.empty());
    // Icon 128 as the big (1) and the small (0) icon.
    ASSERT_NE(manager.icon, nullptr);
    EXPECT_EQ(manager.icons[1], manager.icon);
    EXPECT_EQ(manager.icons[0], manager.icon);
    HICON program = LoadIconA(AfxGetResourceHandle(), MAKEINTRESOURCEA(IDR_MAINFRAME));
    ASSERT_NE(vandu::IconImage(program), nullptr);
    ASSERT_NE(vandu::IconImage(manager.icon), nullptr);
    // The icon was loaded a second time and may have another handle, so the pictures are compared
    // and not the handles.
    EXPECT_TRUE(*vandu::IconImage(manager.icon) == *vandu::IconImage(program));
    DestroyIcon(program);
    // The system menu ends with a separator and the About entry, command 16.
    HMENU menu = ::GetSystemMenu(d->m_hWnd, FALSE);
    ASSERT_NE(menu, nullptr);
    const int n = GetMenuItemCount(menu);
    ASSERT_GE(n, 2);
    char text[64] = {};
    GetMenuStringA(menu, static_cast<UINT>(n - 1), text, sizeof text, MF_BYPOSITION);
    EXPECT_EQ(vandu::GbkToUtf8(text), "关于 Nimbra保险箱恢复工具(&A)...");
    // Windows uses the low four bits of a system command for itself, so an added entry needs an id
    // with those bits clear; 16 is such a number.
    EXPECT_EQ(GetMenuItemID(menu, n - 1), 16u);
    // Queued first, as the SendMessage below returns just when the About dialog has closed.
    When(IDD_ABOUT, [&](CDialog* about) {
      aboutShown = true;
      about->EndDialog(IDOK);
    });
    d->SendMessage(WM_SYSCOMMAND, 16, 0);
  });
  manager.DoModal();
  EXPECT_TRUE(aboutShown);
}

// Stands in for the password prompt: the first call gives a wrong password and later ones the
// right one, so the manager has to ask twice to open the locked project.
BOOL AskTwice(CWnd*, const std::u16string&, std::u16string* password) {
  static int asked = 0;
  *password = ++asked == 1 ? u"wrong" : u"pw3";
  return TRUE;
}

TEST_F(PointDialogs, ManagerOpensProjectsAndEnablesItsCommands) {
  ProjectMaker plain;
  plain.source = NewFolder() + u"\\src";
  ASSERT_TRUE(plain.Make(NewFolder(), u"Plain", 1, "", {FirstState, SecondState, ThirdState}));
  // The second point's archive is missing: it and every later point are broken.
  const std::vector<std::string> stamps = Stamps(plain.project);
  const std::u16string archive = plain.project.substr(0, plain.project.find_last_of(u'\\') + 1) + FromAnsi(stamps[1]) +
                                 u"{6A3C1E2B-0000-4000-8000-00000000B0C5}\\backup" + FromAnsi(stamps[1]) + u".vkb";
  // Done before the manager starts, so that the missing archive is noticed while the project is
  // opened.
  ASSERT_TRUE(MoveFileW(archive.c_str(), (archive + u".aside").c_str()));
  ProjectMaker locked;
  locked.source = NewFolder() + u"\\src";
  ASSERT_TRUE(locked.Make(NewFolder(), u"Locked", 3, "pw3", {FirstState}));
  CRestoreManagerDlg manager;
  manager.startupPath = plain.project;
  manager.askPassword = AskTwice;
  int pointsShown = -1;
  std::vector<int> images;
  When(IDD_RESTORE_MANAGER, [&](CDialog* d) {
    auto* mgr = static_cast<CRestoreManagerDlg*>(d);
    CToolBar& bar = mgr->Toolbar();
    ASSERT_EQ(bar.Buttons().size(), 5u);
    CString text;
    bar.Button(ID_RESTORE_BOX)->GetWindowText(text);
    EXPECT_EQ(vandu::GbkToUtf8(text.Std()), "恢复保险箱");
    EXPECT_EQ(vandu::GbkToUtf8(mgr->Tooltips().GetToolText(bar.Button(ID_RESTORE_BOX)).Std()), "从备份中恢复数据")
        << "the part before the line feed, without it";
    EXPECT_EQ(mgr->project.path, plain.project) << "the command line's project opened at the start";
    EXPECT_EQ(mgr->project.name, u"Plain");
    // Broken points do not stop a project from opening; they just leave this flag at 0. The locked
    // project, which is whole, has 1 further down.
    EXPECT_EQ(mgr->project.openFlag, 0) << "it has broken points";
    // The toolbar's command opens the point manager with the open project.
    When(IDD_POINT_MANAGER, [&](CDialog* pm) {
      CListCtrl& list = static_cast<CPointManagerDlg*>(pm)->PointList();
      pointsShown = list.GetItemCount();
      for (int row = 0; row < pointsShown; ++row) {
        LVITEM it{};
        it.mask = LVIF_IMAGE;
        it.iItem = row;
        list.GetItem(&it);
        // Collected here and compared after the manager has closed, when the images of all three
        // rows are known.
        images.push_back(it.iImage);
      }
      pm->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
    });
    d->SendMessage(WM_COMMAND, ID_MANAGE_POINTS, 0);  // what the toolbar's button posts
    // The commands stay enabled although points are broken, since the first point can still be
    // restored.
    for (UINT id : {ID_RESTORE_BOX, ID_CHANGE_PASSWORD, ID_MANAGE_POINTS})
      EXPECT_TRUE(bar.Button(id)->IsWindowEnabled()) << id;
    EXPECT_TRUE(d->GetDlgItem(IDC_PROJECT_PATH)->IsWindowVisible());
    for (int id : {ID_OPEN_BACKUP, ID_RESTORE_BOX, ID_CHANGE_PASSWORD, ID_MANAGE_POINTS, IDCANCEL})
      EXPECT_FALSE(d->GetDlgItem(id)->IsWindowVisible()) << "the toolbar carries command " << id;
    EXPECT_FALSE(d->GetDlgItem(IDC_NO_PROJECT_LABEL)->IsWindowVisible());
    EXPECT_EQ(ItemText(d, IDC_PROJECT_PATH), plain.project);
    EXPECT_FALSE(mgr->OpenRestoreProject(plain.project));
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_ALREADY_OPEN});
    EXPECT_FALSE(mgr->OpenRestoreProject(u"C:\\nowhere\\x.ibp"));
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_OPEN_FAILED});
    EXPECT_EQ(mgr->project.path, plain.project) << "a failed open keeps the project";
    // A password project chosen in the file dialog: a wrong password is asked again.
    auto* pick = new QTimer;
    // The file dialog is not looked up by a template id, so When cannot wait for it and this timer
    // does the same work.
    QObject::connect(pick, &QTimer::timeout, [pick, &locked] {
      if (CFileDialog* f = CFileDialog::Open()) {
        pick->stop();
        pick->deleteLater();
        f->Choose(ToAnsi(locked.project).c_str());
      }
    });
    pick->start(10);
    d->SendMessage(WM_COMMAND, ID_OPEN_BACKUP, 0);
    // One message for the one wrong answer; the second answer opened the project without another.
    EXPECT_EQ(Shown(), std::vector<UINT>{IDS_WRONG_PASSWORD});
    EXPECT_EQ(mgr->project.path, locked.project);
    EXPECT_EQ(mgr->project.password, u"pw3");
    EXPECT_EQ(mgr->project.protectionType, 3);
    EXPECT_EQ(mgr->project.openFlag, 1);
    // A new password taken from the change of protection serves the next command.
    When(IDD_CHANGE_PASSWORD, [](CDialog* c) {
      SetItemText(c, IDC_OLD_PASSWORD, u"pw3");
      SetItemText(c, IDC_NEW_PASSWORD, u"new4");
      SetItemText(c, IDC_CONFIRM_NEW, u"new4");
      c->GetDlgItem(IDOK)->SendMessage(BM_CLICK);
    });
    d->SendMessage(WM_COMMAND, ID_CHANGE_PASSWORD, 0);
    // The manager has to take over the new password, or its next command would open the project
    // with the old one and fail.
    EXPECT_EQ(mgr->project.password, u"new4");
    // Drops whatever the password change showed, so that the check below covers the restore
    // command alone.
    shown.clear();
    size_t listed = 0;
    When(IDD_RESTORE_PREP, [&](CDialog* p) {
      listed = static_cast<CRestorePrepDlg*>(p)->points.size();
      p->GetDlgItem(IDCANCEL)->SendMessage(BM_CLICK);
    });
    d->SendMessage(WM_COMMAND, ID_RESTORE_BOX, 0);
    EXPECT_EQ(listed, 1u) << "opened with the new password";
    EXPECT_TRUE(Shown().empty());
    bar.Button(IDCANCEL)->SendMessage(BM_CLICK);
  });
  EXPECT_EQ(manager.DoModal(), IDCANCEL);
  EXPECT_EQ(pointsShown, 3);
  ASSERT_EQ(images.size(), 3u);
  // Point 1 comes before the missing archive and is whole; points 2 and 3 depend on it and share
  // the other picture.
  EXPECT_NE(images[0], images[1]) << "restorable and broken points look different";
  EXPECT_EQ(images[1], images[2]);
  ASSERT_TRUE(MoveFileW((archive + u".aside").c_str(), archive.c_str()));
}

}  // namespace
