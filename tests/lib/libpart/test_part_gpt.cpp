// GPT tables made by sgdisk and damaged byte by byte: the checksums decide
// between the primary and the backup table, and kxdd reads the volume the
// table that holds gives (sgdisk reads the same one), or refuses the disk.
#include <functional>
#include <string>
#include <vector>

#include "lib/libblock/img_test_util.h"
#include "part_test_util.h"
#include "support/excerpt.h"

namespace part_test {
namespace {

// The backup array's 32 sectors end just before the backup header: they start at 16384 - 33 =
// 16351, the offset move_entry damages for the backup copy.
constexpr uint64_t k_disk_sectors = 16384;  // 8 MiB
constexpr uint64_t k_backup_lba = k_disk_sectors - 1;
constexpr size_t k_primary_array = 2 * k_sector;
constexpr size_t k_backup_array = (k_disk_sectors - 33) * k_sector;

class PartGpt : public PartTest {
protected:
    void SetUp() override {
        PartTest::SetUp();
        sgdisk = find_tool("sgdisk");
        IMG_REQUIRE(!sgdisk.empty(), std::string("sgdisk"));
    }
    // A disk of sector_data with the partitions made by sgdisk's arguments.
    std::string make(const std::string& name, uint64_t sectors, const std::vector<std::string>& args) {
        // Each sector starts with its own index, so a copied volume shows which sectors it came
        // from; sgdisk takes the image path as its last argument.
        std::string img = dir.file(name);
        write_file(img, sector_data(sectors));
        std::vector<std::string> argv{sgdisk};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(img);
        proc_result r = run_proc(argv);
        EXPECT_EQ(r.status, 0) << excerpt(r.out) << excerpt(r.err);
        return img;
    }
    // The first sector of partition n as sgdisk reads the disk.
    uint64_t sgdisk_first(const std::string& img, int n) {
        // 14 is the length of "First sector: "; stoull stops at the first non-digit after the
        // number. UINT64_MAX never equals an expected start, so missing output fails the
        // comparison.
        proc_result r = run_proc({sgdisk, "-i", std::to_string(n), img});
        size_t at = r.out.find("First sector: ");
        if (at == std::string::npos) return UINT64_MAX;
        return std::stoull(r.out.substr(at + 14));
    }
    std::string sgdisk;
};

// The start of entry 0 changed from 2048 to 3000 in an array.
void move_entry(std::string& d, size_t array) { put_le64(d, array + 32, 3000); }

TEST_F(PartGpt, ChecksumsChooseTheTable) {
    const std::string backup_read = "gpt primary header at LBA 1: ";
    struct row {
        const char* label;
        std::function<void(std::string&)> damage;
        // The volume still ends at sector 4095, because move_entry changes only the start.
        uint64_t start;   // of volume 1; 0: the disk is refused
        const char* why;  // the primary's reason, or the whole refusal
    };
    const row rows[] = {
        {"primary array changed", [](std::string& d) { move_entry(d, k_primary_array); }, 2048,
         "entry array checksum mismatch"},
        {"primary header changed", [](std::string& d) { put_le64(d, k_sector + 40, 40); }, 2048,
         "header checksum mismatch"},
        {"primary header wiped", [](std::string& d) { memset(&d[k_sector], 0, k_sector); }, 2048, "no header"},
        {"primary header names another LBA",
         [](std::string& d) {
             // The header's own-LBA field now says 2. The checksum field is zeroed before the CRC
             // is taken, because the CRC covers its own field; the header therefore passes its
             // checksum and is refused only for the LBA.
             put_le64(d, k_sector + 24, 2);
             put_le32(d, k_sector + 16, 0);
             put_le32(d, k_sector + 16, hash_crc32(d.data() + k_sector, 92, 0));
         },
         2048, "header of LBA 2"},
        // A primary that holds its checksums is read as it stands.
        {"primary changed with its checksums",
         [](std::string& d) {
             move_entry(d, k_primary_array);
             // Sealing recomputes the array CRC and then the header CRC, so the moved entry is
             // consistent and no backup is consulted.
             gpt_seal(d, 1);
         },
         3000, nullptr},
        {"both arrays changed",
         [](std::string& d) {
             move_entry(d, k_primary_array);
             move_entry(d, k_backup_array);
         },
         0,
         "the GPT cannot be read: primary header at LBA 1: entry array checksum mismatch; backup header at LBA "
         "16383: entry array checksum mismatch"},
        {"primary changed, backup header changed",
         [](std::string& d) {
             move_entry(d, k_primary_array);
             // Byte 60 lies inside the 92 bytes the header checksum covers.
             d[k_backup_lba * k_sector + 60] ^= 1;
         },
         0,
         "the GPT cannot be read: primary header at LBA 1: entry array checksum mismatch; backup header at LBA "
         "16383: header checksum mismatch"},
        {"primary changed, backup cut off",
         [](std::string& d) {
             move_entry(d, k_primary_array);
             // The device now ends at sector 16375, so the backup header is sought there and finds
             // only sector_data.
             d.resize((k_disk_sectors - 8) * k_sector);
         },
         0,
         "the GPT cannot be read: primary header at LBA 1: entry array checksum mismatch; backup header at LBA "
         "16375: no header"},
    };
    std::string img = make("g.img", k_disk_sectors, {"-o", "-n1:2048:4095", "-c1:one", "-n2:4096:6143"});
    // Every row damages a fresh copy of this image, so no row's damage reaches the next.
    const std::string made = read_file(img);
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string d = made;
        r.damage(d);
        write_file(img, d);
        std::string out = dir.file("p1");
        proc_result res = run_kxdd({"if=" + img + "?vol_idx=1", "of=" + out, "bs=64k"});
        // A start of 0 marks a refusal: exit status 2 and both tables' reasons in one message.
        if (r.start == 0) {
            EXPECT_EQ(res.status, 2) << excerpt(res.err);
            EXPECT_NE(res.err.find("open [" + img + "?vol_idx=1] error: " + r.why), std::string::npos)
                << excerpt(res.err);
            continue;
        }
        ASSERT_EQ(res.status, 0) << excerpt(res.err);
        EXPECT_EQ(sgdisk_first(img, 1), r.start);
        std::string got = read_file(out);
        // Volume 1 runs from r.start to 4095, e.g. 2048 sectors for a start of 2048, or 1096 for a
        // start of 3000.
        ASSERT_EQ(got.size(), (4096 - r.start) * k_sector);
        EXPECT_EQ(index_at(got, 0), r.start);
        EXPECT_EQ(index_at(got, got.size() - k_sector), 4095u);
        bool from_backup = res.err.find(backup_read) != std::string::npos;
        // The backup message must appear exactly when the primary was rejected. The sealed primary
        // row has no reason and must not mention the backup.
        EXPECT_EQ(from_backup, r.why != nullptr) << excerpt(res.err);
        if (r.why) {
            EXPECT_NE(res.err.find(backup_read + r.why + ": the backup header at LBA 16383 is read"), std::string::npos)
                << excerpt(res.err);
        }
        // The second volume comes from the same table.
        listing l = list_of(img);
        ASSERT_EQ(l.rc, 0) << excerpt(l.err);
        // Volume 2 (4096, 2048 sectors, unnamed) is never damaged, so it must be the same
        // whichever table is read.
        EXPECT_EQ(l.vols, (std::vector<vol_row>{{r.start, 4096 - r.start, "one"}, {4096, 2048, ""}}));
    }
}

// A table of 20,000 entries whose only used one is entry 17,001.
TEST_F(PartGpt, EntriesPastTheFirst16384AreRead) {
    // -S 20000 makes the array 20000 × 128 bytes = 5000 sectors. Only entry 17001 is used, so the
    // listing must hold just that one volume.
    std::string img = make("big.img", 2 * k_disk_sectors, {"-o", "-S", "20000", "-n17001:8192:10239", "-c17001:far"});
    listing l = list_of(img);
    ASSERT_EQ(l.rc, 0) << excerpt(l.err);
    EXPECT_EQ(l.scheme, "GPT");
    EXPECT_EQ(l.vols, (std::vector<vol_row>{{8192, 2048, "far"}}));
    std::string out = dir.file("far");
    proc_result res = run_kxdd({"if=" + img + "?vol_idx=1", "of=" + out});
    ASSERT_EQ(res.status, 0) << excerpt(res.err);
    // dd cuts the same 2048-sector window straight from the image, giving an independent copy to
    // compare kxdd's output against.
    proc_result cut = run_proc({"dd", "if=" + img, "bs=512", "skip=8192", "count=2048", "status=none"});
    ASSERT_EQ(cut.status, 0) << excerpt(cut.err);
    ASSERT_EQ(cut.out.size(), 2048 * k_sector);
    // EXPECT_TRUE on == reports a mismatch without printing the contents of either side.
    EXPECT_TRUE(read_file(out) == cut.out);
}

}  // namespace
}  // namespace part_test
