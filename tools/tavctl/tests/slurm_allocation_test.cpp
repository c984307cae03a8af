// The Slurm commands' pure parts, in-process: node lists, GRES index lists,
// and `scontrol show job -d` texts as Slurm 22.05 writes them turned into
// the TaskProlog's export line; and the gres.conf text.
#include "slurm_allocation.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "slurm_commands.hpp"

namespace tavctl {
namespace {

using tav_driver::CardEntry;
using testing::HasSubstr;

// Each case is read by hostlist_contains, whose result holds a value only when the expression
// could be read; the value says whether the node is one of its names. The cases pin down zero
// padding: "n[01-10]" holds n07 but not n7, and "gpu-node[001-120]" holds gpu-node042 but not
// gpu-node42. A range must match the node's whole digit run, so "vm[1-3]" holds neither vm12 nor
// vm3x. Bracket groups may have text after them or repeat, as in "r[1-2]n[1-4]" holding r2n3.
TEST(SlurmNodeList, HostlistExpressionsHoldTheNamesTheyStandFor) {
  const struct {
    std::string hostlist;
    std::string node;
    // The expected answer, compared only once the expression has been read.
    bool holds;
  } cases[] = {
      {"vm", "vm", true},
      {"vm", "vm1", false},
      {"vm1", "vm", false},
      {"vm[1-3,5]", "vm2", true},
      {"vm[1-3,5]", "vm5", true},
      {"vm[1-3,5]", "vm4", false},
      {"vm[1-3,5]", "vm", false},
      {"vm[1-3]", "vm12", false},
      {"vm[1-3]", "vm3x", false},
      {"n[01-10]", "n07", true},
      {"n[01-10]", "n10", true},
      {"n[01-10]", "n7", false},
      {"n[8-12]", "n11", true},
      {"a[1-5]b", "a3b", true},
      {"a[1-5]b", "a3c", false},
      {"r[1-2]n[1-4]", "r2n3", true},
      {"r[1-2]n[1-4]", "r3n3", false},
      {"a[1-2],c", "c", true},
      {"a[1-2],c,d[7]", "d7", true},
      {"gpu-node[001-120]", "gpu-node042", true},
      {"gpu-node[001-120]", "gpu-node42", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hostlist + " " + c.node);
    const auto holds = hostlist_contains(c.hostlist, c.node);
    // ASSERT rather than EXPECT: dereferencing holds after a failed read would use a value that is
    // not there.
    ASSERT_TRUE(holds.has_value()) << holds.error();
    EXPECT_EQ(*holds, c.holds);
  }
}

// A malformed expression must be refused rather than answered false. Each one is tried with vm1,
// which a lenient read might match, and zz, which it would not, so neither answer can pass as an
// error. The inputs include an empty string, unbalanced brackets, a reversed range "vm[3-1]",
// letters in a range, an empty "[]" and an empty element "a,,b".
TEST(SlurmNodeList, AnExpressionThatCannotBeReadIsAnErrorWhateverNodeAsks) {
  for (const std::string hostlist :
       {"", "vm[1-3", "vm1-3]", "vm[3-1]", "vm[a-b]", "vm[]", "a,,b", "vm[1-2]x[", "vm1,[2"}) {
    SCOPED_TRACE(hostlist);
    for (const std::string node : {"vm1", "zz"}) {
      EXPECT_FALSE(hostlist_contains(hostlist, node).has_value());
    }
  }
}

// parse_index_list returns the indices ascending with duplicates merged: "4-5,0-1" gives 0,1,4,5,
// and "2,1-3" gives 1,2,3 with 2 listed once. Open or reversed ranges, a sign, letters, an empty
// element and the oversized "0-99999999999" all give no value.
TEST(SlurmIndexList, ListsAndRangesAscendingEachOnce) {
  const struct {
    std::string list;
    // std::nullopt here means parse_index_list must fail.
    std::optional<std::vector<std::size_t>> indices;  // nullopt: an error
  } cases[] = {
      {"0", std::vector<std::size_t>{0}},
      {"0-1", std::vector<std::size_t>{0, 1}},
      {"0,3", std::vector<std::size_t>{0, 3}},
      {"4-5,0-1", std::vector<std::size_t>{0, 1, 4, 5}},
      {"2,1-3", std::vector<std::size_t>{1, 2, 3}},
      {"", std::nullopt},
      {"1-", std::nullopt},
      {"3-1", std::nullopt},
      {"x", std::nullopt},
      {"-1", std::nullopt},
      {"0,,1", std::nullopt},
      {"0-99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    const auto parsed = parse_index_list(c.list);
    // Success and failure must agree before values are compared, so *parsed is read only when a
    // list is expected.
    ASSERT_EQ(parsed.has_value(), c.indices.has_value());
    if (c.indices) {
      EXPECT_EQ(*parsed, *c.indices);
    }
  }
}

// The text of `scontrol show job -d` for a running job, as Slurm 22.05
// writes it, with `groups` as its per-node detail lines.
std::string show_job(const std::string& groups, const std::string& job_gres = "tav:2") {
  // The first {} becomes JOB_GRES and the second the per-node detail lines, placed between
  // JOB_GRES and MinCPUsNode. An empty groups gives a job with no node group. NodeList stays
  // vm[1-5] in every case, and the refusal for vm4 below shows that only the Nodes= lines decide
  // which group is this node's.
  return fmt::format(
      "JobId=7 JobName=bash\n"
      "   UserId=root(0) GroupId=root(0) MCS_label=N/A\n"
      "   Priority=4294901754 Nice=0 Account=(null) QOS=(null)\n"
      "   JobState=RUNNING Reason=None Dependency=(null)\n"
      "   Requeue=1 Restarts=0 BatchFlag=0 Reboot=0 ExitCode=0:0\n"
      "   RunTime=00:00:01 TimeLimit=UNLIMITED TimeMin=N/A\n"
      "   Partition=debug AllocNode:Sid=vm:1234\n"
      "   ReqNodeList=(null) ExcNodeList=(null)\n"
      "   NodeList=vm[1-5]\n"
      "   BatchHost=vm1\n"
      "   NumNodes=1 NumCPUs=1 NumTasks=1 CPUs/Task=1 ReqB:S:C:T=0:0:*:*\n"
      "   TRES=cpu=1,node=1,billing=1,gres/tav=2\n"
      "   Socks/Node=* NtasksPerN:B:S:C=0:0:*:* CoreSpec=*\n"
      "   JOB_GRES={}\n"
      "{}"
      "   MinCPUsNode=1 MinMemoryNode=0 MinTmpDiskNode=0\n"
      "   Features=(null) DelayBoot=00:00:00\n"
      "   Command=bash\n"
      "   WorkDir=/root\n"
      "   Power=\n"
      "   TresPerNode=gres:tav:2\n",
      job_gres, groups);
}

// Card i has identity 0000:<0x3b+i>:00.0 and node /dev/tav<i>. It is not emulated and has no
// holder. Index 3 thus becomes 0x3e, giving 0000:3e:00.0, and this is how the expected identities
// below follow from the GRES indices.
std::vector<CardEntry> host_cards(std::size_t count) {
  std::vector<CardEntry> cards;
  for (std::size_t i = 0; i < count; ++i) {
    cards.push_back(CardEntry{fmt::format("0000:{:02x}:00.0", 0x3b + i),
                              fmt::format("/dev/tav{}", i), false, std::nullopt});
  }
  return cards;
}

// task_prolog_line finds the group whose Nodes= holds the node, takes the tav entries' IDX lists
// and names the matching cards in card order. For "typed cards", IDX:4 comes before IDX:0 in the
// text, yet 3b is printed before 3f. Entries of other resources such as gpu are skipped. A group
// with no tav indices yields an empty export value, not an error. For vm4 among several groups,
// IDX:0,5 gives 0x3b and 0x40.
TEST(SlurmTaskProlog, TheJobsIndicesOnThisNodeBecomeIdentitiesInCardOrder) {
  const struct {
    std::string name;
    std::string text;
    std::string node;
    std::string visible;  // what the export line sets
  } cases[] = {
      {"a split allocation", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0,3)\n"), "vm",
       "0000:3b:00.0,0000:3e:00.0"},
      {"a range", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-1)\n"), "vm",
       "0000:3b:00.0,0000:3c:00.0"},
      {"ranges and single indices",
       show_job("     Nodes=vm CPU_IDs=0-1 Mem=0 GRES=tav:3(IDX:1-2,4)\n", "tav:3"), "vm",
       "0000:3c:00.0,0000:3d:00.0,0000:3f:00.0"},
      {"this node's group among several",
       show_job("     Nodes=vm[1-3,5] CPU_IDs=0 Mem=0 GRES=tav:1(IDX:2)\n"
                "     Nodes=vm4 CPU_IDs=0-1 Mem=0 GRES=tav:2(IDX:0,5)\n"),
       "vm4", "0000:3b:00.0,0000:40:00.0"},
      {"the first group by its range",
       show_job("     Nodes=vm[1-3,5] CPU_IDs=0 Mem=0 GRES=tav:1(IDX:2)\n"
                "     Nodes=vm4 CPU_IDs=0-1 Mem=0 GRES=tav:2(IDX:0,5)\n"),
       "vm5", "0000:3d:00.0"},
      {"beside another generic resource",
       show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=gpu:1(IDX:0),tav:2(IDX:1,3)\n"), "vm",
       "0000:3c:00.0,0000:3e:00.0"},
      {"typed cards",
       show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:a:1(IDX:4),tav:b:1(IDX:0)\n"), "vm",
       "0000:3b:00.0,0000:3f:00.0"},
      {"only another generic resource",
       show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=gpu:2(IDX:0-1)\n", "gpu:2"), "vm", ""},
      {"no generic resource", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=\n", "(null)"), "vm",
       ""},
      {"no GRES field", show_job("     Nodes=vm CPU_IDs=0 Mem=0\n", "(null)"), "vm", ""},
      {"none of them on this node",
       show_job("     Nodes=vm1 CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-1)\n"
                "     Nodes=vm2 CPU_IDs=0 Mem=0 GRES=tav:0\n"),
       "vm2", ""},
  };
  // Six cards keep every index used above, at most 5, within range.
  const std::vector<CardEntry> cards = host_cards(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = task_prolog_line(c.text, c.node, cards);
    // ASSERT so that *line is never read from an error.
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, "export TAV_VISIBLE_DEVICES=" + c.visible + "\n");
  }
}

// Only a fragment of each reason is checked. Indices start at 0, so with 4 cards index 4 is beyond
// them, and with 0 cards index 0 is too. An unreadable node list in an earlier group refuses the
// job even though a later group names vm3. Two components both holding vm are refused rather than
// merged.
TEST(SlurmTaskProlog, AnAllocationThatCannotBeReadIsRefusedWithTheReason) {
  const struct {
    std::string name;
    std::string text;
    std::string node;
    std::size_t cards;
    std::string reason;
  } cases[] = {
      {"a pending job: no node group", show_job(""), "vm", 4, "no node group"},
      {"no group holds this node",
       show_job("     Nodes=vm[1-3] CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-1)\n"), "vm4", 4,
       "no node group of the job holds this node (vm4)"},
      {"the node's name unknown", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-1)\n"),
       "", 4, "SLURMD_NODENAME"},
      {"an index beyond the cards", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:1,4)\n"),
       "vm", 4, "index 4 is beyond this host's 4 cards"},
      {"no cards at all", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:1(IDX:0)\n"), "vm", 0,
       "index 0 is beyond this host's 0 cards"},
      {"cards without indices", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2\n"), "vm", 4,
       "carries no indices"},
      {"a bad index list", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-x)\n"), "vm", 4,
       "'0-x'"},
      {"an unclosed index list", show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:2(IDX:0-1\n"),
       "vm", 4, "unclosed"},
      {"a bad node list before this node's",
       show_job("     Nodes=vm[1-2 CPU_IDs=0 Mem=0 GRES=tav:1(IDX:0)\n"
                "     Nodes=vm3 CPU_IDs=0 Mem=0 GRES=tav:1(IDX:1)\n"),
       "vm3", 4, "vm[1-2"},
      {"no text", "", "vm", 4, "no node group"},
      {"two components of a heterogeneous job on this node",
       show_job("     Nodes=vm CPU_IDs=0 Mem=0 GRES=tav:1(IDX:0)\n") +
           show_job("     Nodes=vm CPU_IDs=1 Mem=0 GRES=tav:1(IDX:1)\n"),
       "vm", 4, "more than one node group of the job holds this node (vm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto line = task_prolog_line(c.text, c.node, host_cards(c.cards));
    // The streamed *line is evaluated only when the assertion fails, that is, when a line was
    // produced.
    ASSERT_FALSE(line.has_value()) << *line;
    EXPECT_THAT(line.error(), HasSubstr(c.reason));
  }
}

// Cards are written in the vector's order, not sorted by node name, so /dev/tav3 comes first and
// Slurm's index 0 is 0000:3b:00.0. The closing slurm.conf fragment carries the node name and the
// card count, here 3.
TEST(SlurmGresConf, EachCardsNodeInCardOrderAndTheNodesFragment) {
  const std::vector<CardEntry> cards = {
      {"0000:3b:00.0", "/srv/root/dev/tav3", false, std::nullopt},
      {"0000:5e:00.0", "/srv/root/dev/tav0", false, std::nullopt},
      {"node-tav1", "/srv/root/dev/tav1", false, std::nullopt},
  };
  const auto text = gres_conf_text(cards, "vm");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text,
            "# gres.conf for node vm: its 3 cards in card order, so that Slurm's index N\n"
            "# is the card tavctl numbers N. Written by `tavctl slurm gres-conf`.\n"
            "# 0: 0000:3b:00.0\n"
            "Name=tav File=/srv/root/dev/tav3\n"
            "# 1: 0000:5e:00.0\n"
            "Name=tav File=/srv/root/dev/tav0\n"
            "# 2: node-tav1\n"
            "Name=tav File=/srv/root/dev/tav1\n"
            "# slurm.conf: GresTypes=tav and, on this node's line,\n"
            "# NodeName=vm Gres=tav:3\n");
}

// gres.conf text cannot hold an empty card list, an emulated card, or a path or node name with a
// space, '#' or hostlist brackets. The space cases require the reason to quote the offending
// value.
TEST(SlurmGresConf, WhatGresConfCannotHoldIsRefused) {
  const struct {
    std::string name;
    std::vector<CardEntry> cards;
    std::string node_name;
    std::string reason;
  } cases[] = {
      {"no cards", {}, "vm", "no cards"},
      {"an emulated card", {{"emulated-00", "/dev/tav0", true, std::nullopt}}, "vm", "emulated"},
      {"a space in the node's path",
       {{"node-tav0", "/tmp/a b/dev/tav0", false, std::nullopt}},
       "vm",
       "'/tmp/a b/dev/tav0'"},
      {"a comment sign in the node's path",
       {{"node-tav0", "/tmp/a#b/dev/tav0", false, std::nullopt}},
       "vm",
       "cannot stand"},
      {"hostlist brackets in the node's path",
       {{"node-tav0", "/tmp/a[1]/dev/tav0", false, std::nullopt}},
       "vm",
       "cannot stand"},
      {"a space in the node's name",
       {{"node-tav0", "/dev/tav0", false, std::nullopt}},
       "v m",
       "'v m'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = gres_conf_text(c.cards, c.node_name);
    // As above, *text is streamed only when the assertion fails, so it is read only when it holds
    // text.
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_THAT(text.error(), HasSubstr(c.reason));
  }
}

}  // namespace
}  // namespace tavctl
