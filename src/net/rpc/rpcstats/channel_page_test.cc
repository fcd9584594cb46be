// The channel pages rendered in-process over records made by the test, one
// of them on a real loopback TCP connection, and read back as a tree.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/flag/flag.h"
#include "base/help/handler_table.h"
#include "core/fake_clock.h"
#include "core/scoped_env.h"
#include "core/unique_fd.h"
#include "net/rpc/rpcstats/internal.h"
#include "net/rpc/rpcstats/rendered_page.h"
#include "net/rpc/rpcstats/test_process.h"
#include "net/rpc/rpctrace/rpctrace.h"
#include "net/rpc/userconnectionlimitconfig/userconnectionlimitconfig.h"

namespace rpcstats {
namespace {

using testing_page::Page;

// The client list's heading row and spacer row.
constexpr size_t kClientHeadRows = 2;

using testing_page::SidecarSocket;
using testing_page::StartProcess;

// Runs the page code directly: the callback appends each piece the renderer hands out to html and
// returns an empty Error, so rendering goes on to the end. The text is moved into the parser only
// after RenderStatusTable has returned, when nothing writes to it through the captured reference.
// The query takes the same form as in a URL, without the question mark, e.g.
// "sortby=state&desc=true".
Page renderStatus(Manager& m, std::string query, std::string_view side) {
  help::Request req;
  req.query = std::move(query);
  std::string html;
  m.RenderStatusTable([&html](std::string_view bytes) { html += bytes; return core::Error(); }, req, side, true);
  return testing_page::parsePage(std::move(html));
}

// The texts of the cells of each data row of the page's first table.
std::vector<std::vector<std::string>> rowTexts(const Page& page, size_t headRows) {
  std::vector<std::vector<std::string>> out;
  // Heading rows carry no data, so the caller says how many to skip; the client list and the
  // server list pass different constants.
  for (const auto& cells : page.rows(0, headRows)) {
    std::vector<std::string> texts;
    for (const htmltree::Node* c : cells) texts.push_back(c->Text());
    out.push_back(std::move(texts));
  }
  return out;
}

std::vector<std::string> paragraphs(const Page& page) {
  std::vector<std::string> out;
  for (const htmltree::Node* p : page.doc.FindAll("p")) out.push_back(p->Text());
  return out;
}

// The items of the detail list, nested ones apart.
std::vector<std::string> detailItems(const Page& page) {
  std::vector<std::string> out;
  // The first "ul" in document order is the outer list. The kernel TCP statistics sit in a second
  // one nested inside it, which the tests below reach with at(1).
  const htmltree::Node* list = page.doc.FindAll("ul").at(0);
  for (const htmltree::Node* li : list->Elements()) {
    // Only text that is a direct child of the item is joined. An item holding a nested list thus
    // gives just its own label, e.g. "Kernel TCP Stats:", and the line break or blank left before
    // the nested list is trimmed off the end.
    std::string own;
    for (const htmltree::Node& child : li->children) {
      if (child.IsText()) own += child.text;
    }
    while (!own.empty() && (own.back() == '\n' || own.back() == ' ')) own.pop_back();
    out.push_back(own);
  }
  return out;
}

// Reports a constant 3, which is the "3" expected in the pending cell of the client and server
// rows below.
class FixedCounter final : public ActiveCounter {
 public:
  int64_t ActiveCount() override { return 3; }
};

class ChannelPageTest : public ::testing::Test {
 protected:
  // Runs before each TEST_F of this fixture; the plain TEST on ID parsing does without it.
  void SetUp() override { StartProcess(); }

  // Registers a record with the manager and fills it in. The name is set first, so SetAddrs does
  // not replace it with the remote address. The socket state follows the reachable argument, so an
  // unreachable client is also shown as closed. Callers may drop the result, because the manager's
  // map keeps its own shared pointer.
  std::shared_ptr<ClientConnStatus> client(Manager& m, std::string name, std::string laddr, std::string raddr,
                                           bool reachable, bool draining = false) {
    std::shared_ptr<ClientConnStatus> r = m.NewClientConnStatus(std::move(name));
    r->SetAddrs(std::move(laddr), std::move(raddr));
    r->SetReachable(reachable);
    r->SetDraining(draining);
    r->SetSockConnected(reachable);
    return r;
  }
};

// The three records are chosen so that columns disagree: by state the texts order as Draining, OK,
// Unreachable (a, b, c), by remote address r1, r2, r3 gives b, a, c, and by local address l1, l2,
// l3 gives c, b, a. State and name order coincide, so those two are told apart by the heading
// links.
TEST_F(ChannelPageTest, ClientListSortsByTheRequestedColumn) {
  Manager m;
  client(m, "b-server", "l2", "r1", /*reachable=*/true);                    // OK
  client(m, "c-server", "l1", "r3", /*reachable=*/false);                   // Unreachable
  client(m, "a-server", "l3", "r2", /*reachable=*/true, /*draining=*/true);  // Draining
  // Each case holds the query, the expected row order and the links expected on two headings. The
  // heading that is sorted ascending now links to its descending form, while the others link to a
  // plain ascending sort. Only "desc=true" reverses the order: "desc=yes" still sorts ascending.
  // An unknown or missing column falls back to the server name, so there it is the Server link
  // that offers desc=true.
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::string stateLink, serverLink;
  } cases[] = {
      {"sortby=state", {"a-server", "b-server", "c-server"}, "/rpcz/client?sortby=state&desc=true",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=state&desc=true", {"c-server", "b-server", "a-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=raddr", {"b-server", "a-server", "c-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=laddr", {"c-server", "b-server", "a-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=laddr&desc=true", {"a-server", "b-server", "c-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=state&desc=yes", {"a-server", "b-server", "c-server"}, "/rpcz/client?sortby=state&desc=true",
       "/rpcz/client?sortby=wexnet"},
      {"sortby=bogus", {"a-server", "b-server", "c-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet&desc=true"},
      {"", {"a-server", "b-server", "c-server"}, "/rpcz/client?sortby=state",
       "/rpcz/client?sortby=wexnet&desc=true"},
  };
  for (const Case& c : cases) {
    const Page page = renderStatus(m, c.query, "client");
    EXPECT_EQ(page.doc.FindAll("title").at(0)->Text(), "RPC client channel summary");
    EXPECT_EQ(paragraphs(page).at(0), "3 client channels:");
    std::vector<std::string> names;
    for (const auto& row : rowTexts(page, kClientHeadRows)) names.push_back(row.at(0));
    EXPECT_EQ(names, c.names) << c.query;
    // Keyed by heading text, so the size check below proves six distinct headings. Looking up a
    // heading that is not there yields an empty string, which fails the comparison instead of
    // crashing.
    std::map<std::string, std::string> links;
    for (const htmltree::Node* th : page.groups().at(0)->FindAll("th")) {
      links[th->Text()] = *th->FindAll("a").at(0)->Attr("href");
    }
    EXPECT_EQ(links.size(), 6u);
    EXPECT_EQ(links["State"], c.stateLink) << c.query;
    EXPECT_EQ(links["Server"], c.serverLink) << c.query;
    // The query name of this column differs from its heading. No case sorts by it, so its link
    // stays the ascending one throughout.
    EXPECT_EQ(links["Pending"], "/rpcz/client?sortby=activecount") << c.query;
  }
}

TEST_F(ChannelPageTest, ClientRowsAndTheirLinks) {
  Manager m;
  std::shared_ptr<ClientConnStatus> plain = client(m, "backend", "127.0.0.1:5", "10.1.1.1:80", true);
  // The record keeps only a raw pointer to the counter, so the counter has to stay alive for as
  // long as pages are rendered.
  FixedCounter counter;
  plain->SetActiveCounter(&counter);
  client(m, "sidecar", "", SidecarSocket(), true);
  // The same two records are rendered without and then with a monitoring address. Only the
  // sidecar's link may change between the rounds.
  for (std::string envmon : {"", "mon:9"}) {
    rpctrace::EnvmonURL = envmon;
    const Page page = renderStatus(m, "", "client");
    const auto rows = page.rows(0, kClientHeadRows);
    ASSERT_EQ(rows.size(), 2u);
    // The default order is by name, so "backend" is row 0 and "sidecar" row 1. The last cell reads
    // as one text but is made of two links, the address and "rpcz", with a slash between them.
    EXPECT_EQ(rowTexts(page, kClientHeadRows)[0],
              (std::vector<std::string>{"backend", "OK", "3", "Connected", "127.0.0.1:5", "10.1.1.1:80/rpcz"}));
    EXPECT_EQ(rows[0][0]->FindAll("a").at(0)->Attr("href"), "/rpcz/client?channel=" + plain->ID().String());
    std::vector<const htmltree::Node*> links = rows[0][5]->FindAll("a");
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0]->Attr("href"), "http://10.1.1.1:80");
    EXPECT_EQ(links[1]->Attr("href"), "http://10.1.1.1:80/rpcz");
    EXPECT_EQ(links[1]->Text(), "rpcz");
    const std::string host = envmon.empty() ? SidecarSocket() : envmon;
    EXPECT_EQ(rows[1][5]->FindAll("a").at(1)->Attr("href"), "http://" + host + "/rpcz") << envmon;
  }
  // The address is a process-wide variable, so it is emptied again for the tests that follow.
  rpctrace::EnvmonURL.clear();
}

// The monitoring address replaces a remote address only when that address is the sidecar socket
// and the variable is not empty. An ordinary address comes back unchanged even while the variable
// is set.
TEST_F(ChannelPageTest, RemoteURL) {
  rpctrace::EnvmonURL = "mon:9";
  EXPECT_EQ(remoteURL(SidecarSocket()), "mon:9");
  EXPECT_EQ(remoteURL("10.1.1.1:80"), "10.1.1.1:80");
  rpctrace::EnvmonURL.clear();
  EXPECT_EQ(remoteURL(SidecarSocket()), SidecarSocket());
}

TEST_F(ChannelPageTest, ServerListCountsAndLimits) {
  Manager m;
  // The ages on the page are differences of whole seconds since the start, so the clock is pinned
  // at second 100 to make them exact.
  core::FakeClock clock(startTime() + std::chrono::seconds(100));
  // Setting the flag changes only its text; applyFlag then puts the limits into effect, so the two
  // calls go together. An empty value leaves no limits, and the page then drops the whole "Channel
  // limits:" block.
  ASSERT_TRUE(flag::Set("rpc_connection_limit_per_user", "").ok());
  userconnectionlimitconfig::applyFlag();
  Page page = renderStatus(m, "", "server");
  EXPECT_EQ(page.doc.FindAll("title").at(0)->Text(), "RPC server channel summary");
  EXPECT_EQ(paragraphs(page).at(0), "0 server channels:");
  EXPECT_EQ(page.html.find("Channel limits:"), std::string::npos);

  FixedCounter counter;
  // No name is given to a server record, so the remote address serves as one too and appears in
  // the first two cells of the row.
  std::shared_ptr<ServerConnStatus> record = m.NewServerConnStatus(&counter, "127.0.0.1:1", "10.2.2.2:9");
  record->SetQOS("AF1");
  // Both calls of kind 0 happen at second 100 and add up to 2 requests and 42 bytes. Kind 3 is
  // recorded at second 107 and the page is drawn at 109, so the ages come out as 9 and 2.
  record->RecordRequest(0, 40);
  record->RecordRequest(0, 2);
  clock.Advance(std::chrono::seconds(7));
  record->RecordRequest(3, 5);
  record->RecordRequest(4, 1);  // stream messages are not shown
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(flag::Set("rpc_connection_limit_per_user", "alice:5,-:10,a&b:3").ok());
  userconnectionlimitconfig::applyFlag();
  page = renderStatus(m, "", "server");
  EXPECT_EQ(paragraphs(page).at(0), "1 server channel:");
  // Four leading cells, then count, bytes and age for each of kinds 0 to 3: "2", "42", "9" for
  // kind 0, six zeros for the unused kinds 1 and 2, and "1", "5", "2" for kind 3.
  EXPECT_EQ(rowTexts(page, testing_page::kHeadRows).at(0),
            (std::vector<std::string>{"10.2.2.2:9", "10.2.2.2:9", "AF1", "3", "2", "42", "9", "0", "0", "0", "0", "0",
                                      "0", "1", "5", "2"}));
  EXPECT_EQ(page.rows(0).at(0).at(0)->FindAll("a").at(0)->Attr("href"),
            "/rpcz/server?channel=" + record->ID().String());
  const size_t limits = page.html.find("<br>Channel limits:<br>");
  ASSERT_NE(limits, std::string::npos);
  // The limits have to stand above the line with the channel count.
  EXPECT_LT(limits, page.html.find("1 server channel"));
  std::vector<std::string> entries;
  for (const htmltree::Node* div : page.doc.FindAll("div")) {
    // Joins the bold part and the full text of each entry, so "-|-:10" checks at once that just
    // the name is bold and that the limit follows it.
    entries.push_back(div->FindAll("strong").at(0)->Text() + "|" + div->Text());
  }
  // Sorted by the escaped names: "-" < "a&amp;b" < "alice".
  EXPECT_EQ(entries, (std::vector<std::string>{"-|-:10", "a&b|a&b:3", "alice|alice:5"}));
  // The parsed tree holds the text with entities decoded, so escaping can only be seen in the raw
  // page.
  EXPECT_NE(page.html.find("<strong>a&amp;b</strong>"), std::string::npos);
  // The flag and the limits made from it outlive the test, so both are reset.
  ASSERT_TRUE(flag::Set("rpc_connection_limit_per_user", "").ok());
  userconnectionlimitconfig::applyFlag();
}

// A prefix picks the base in either case, a bare leading zero means octal (037 is 3*8+7 = 31), and
// an underscore may separate digits. Empty or malformed text gives 0, an ID no record has because
// numbering starts at 1. A number beyond 64 bits is clamped: 2^64 becomes 2^64-1.
TEST(ChannelIDTest, Parse) {
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {{"0x1F", 31}, {"0X1f", 31}, {"0b11111", 31}, {"0B11111", 31}, {"0o37", 31}, {"0O37", 31},
               {"037", 31},  {"3_1", 31},  {"31", 31},        {"", 0},          {"x", 0},     {"abc", 0},
               {"18446744073709551616", 18446744073709551615u}};
  for (const Case& c : cases) EXPECT_EQ(parseConnID(c.text), c.want) << c.text;
}

TEST_F(ChannelPageTest, DetailPageOfAClientChannel) {
  Manager m;
  std::shared_ptr<ClientConnStatus> record = client(m, "backend", "127.0.0.1:5", "10.1.1.1:80", true);
  record->SetQOS("AF2");
  const uint64_t id = record->ID().value;
  // The page must accept the ID as it prints it, in decimal, and with an upper-case prefix and
  // digits.
  for (const std::string& value : {record->ID().String(), std::to_string(id), core::Sprintf("0X%X", id)}) {
    const Page page = renderStatus(m, "channel=" + value, "client");
    EXPECT_EQ(page.doc.FindAll("title").at(0)->Text(), "backend: Channel Stats") << value;
    EXPECT_EQ(page.h2s(), (std::vector<std::string>{"Detailed Channel State", "Specific channels"})) << value;
    EXPECT_EQ(detailItems(page), (std::vector<std::string>{"Target Address: 10.1.1.1:80", "Reachable", "Connected",
                                                            "TCP VTOS: AF2"}))
        << value;
  }
  const Page listed = renderStatus(m, "", "client");
  EXPECT_EQ(rowTexts(listed, kClientHeadRows).at(0).at(1), "OK");

  // "abc" has no hex prefix, so it parses to 0 and matches nothing. The page is still rendered,
  // with the ID it looked for in the title and an empty address in the list.
  const Page missing = renderStatus(m, "channel=abc", "client");
  EXPECT_EQ(missing.doc.FindAll("title").at(0)->Text(), "No statistics for Channel ID: 0x0");
  EXPECT_EQ(detailItems(missing), (std::vector<std::string>{"Target Address:"}));
  // The ID is valid but belongs to a client record. The lookup stays within the requested side, so
  // the server page reports it as missing.
  const Page wrongSide = renderStatus(m, "channel=" + record->ID().String(), "server");
  EXPECT_EQ(wrongSide.doc.FindAll("title").at(0)->Text(), "No statistics for Channel ID: " + record->ID().String());
}

TEST_F(ChannelPageTest, DetailPageShowsTheStatisticsOfItsPeer) {
  core::FakeClock clock(serverStartTime() + std::chrono::seconds(10));
  Manager m;
  FixedCounter counter;
  std::shared_ptr<ServerConnStatus> record = m.NewServerConnStatus(&counter, "127.0.0.1:1", "10.2.2.2:9");
  Stat call;
  call.Elapsed = call.MinElapsed = call.MaxElapsed = call.ServerElapsed = std::chrono::milliseconds(2);
  // The peer address equals the remote address of the record, which is what ties the statistics to
  // this channel's page.
  const Key k{.StatType = "R", .ServiceName = "svc", .PeerAddress = "10.2.2.2:9", .Command = "Get", .Role = ""};
  m.Add(k, call, clock.Get());
  const std::string query = "channel=" + record->ID().String();
  Page page = renderStatus(m, query, "server");
  EXPECT_EQ(page.doc.FindAll("title").at(0)->Text(), "10.2.2.2:9: Channel Stats");
  EXPECT_TRUE(page.groups().empty());  // the default settings file keys under peer "*"

  // Only the Add made while this switch is on is filed under the real peer, so the page now has a
  // single group. The switch is global and is turned off again at once.
  TrackPeer = true;
  m.Add(k, call, clock.Get());
  TrackPeer = false;
  page = renderStatus(m, query, "server");
  ASSERT_EQ(page.groups().size(), 1u);
  std::vector<std::string> names;
  for (const auto& cells : page.rows(0)) names.push_back(cells.at(0)->Text());
  // The group has one row for the service and below it one for the command.
  EXPECT_EQ(names, (std::vector<std::string>{"svc", "Get"}));
  // Compared with a page without statistics there is one more heading in front, and its text is
  // empty.
  EXPECT_EQ(page.h2s(), (std::vector<std::string>{"", "Detailed Channel State", "Specific channels"}));
  EXPECT_EQ(detailItems(page), (std::vector<std::string>{"Target Address: 10.2.2.2:9"}));
}

// An active counter that reads the TCP statistics of a real socket.
class SocketCounter final : public ActiveCounter, public TCPListener {
 public:
  // Borrows the descriptor and never closes it, so the socket's owner must outlive the counter.
  explicit SocketCounter(int fd) : fd_(fd) {}
  int64_t ActiveCount() override { return 1; }
  // Fails as a whole: if either query is refused there are no statistics at all, not a half-filled
  // set.
  std::optional<TCPInfo> Listen() override {
    tcp_info k{};
    // In and out parameter: the kernel writes at most this many bytes and stores how many it
    // wrote. Fields that an older kernel does not fill stay zero, because k starts out zeroed.
    socklen_t size = sizeof(k);
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &k, &size) != 0) return std::nullopt;
    char congestion[32] = {};
    // One byte is held back, so the zeroed array always ends in a terminator and can be turned
    // into a string.
    socklen_t length = sizeof(congestion) - 1;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, congestion, &length) != 0) return std::nullopt;
    // The values are matched by position, so their order must follow the fields of TCPInfo. It is
    // the order of kTCPLabels as well, where tcpi_fackets appears as "packets".
    return TCPInfo{k.tcpi_state, k.tcpi_ca_state, k.tcpi_retransmits, k.tcpi_probes, k.tcpi_backoff,
                   k.tcpi_options, k.tcpi_rto, k.tcpi_ato, k.tcpi_snd_mss, k.tcpi_rcv_mss, k.tcpi_unacked,
                   k.tcpi_sacked, k.tcpi_lost, k.tcpi_retrans, k.tcpi_fackets, k.tcpi_last_data_sent,
                   k.tcpi_last_ack_sent, k.tcpi_last_data_recv, k.tcpi_last_ack_recv, k.tcpi_pmtu,
                   k.tcpi_rcv_ssthresh, k.tcpi_rtt, k.tcpi_rttvar, k.tcpi_snd_ssthresh, k.tcpi_snd_cwnd,
                   k.tcpi_advmss, k.tcpi_reordering, k.tcpi_rcv_rtt, k.tcpi_rcv_space, k.tcpi_total_retrans,
                   std::string(congestion)};
  }

 private:
  int fd_;
};

// A connected pair of loopback TCP sockets.
struct LoopbackPair {
  core::UniqueFd listener{socket(AF_INET, SOCK_STREAM, 0)};
  core::UniqueFd client{socket(AF_INET, SOCK_STREAM, 0)};
  core::UniqueFd server;

  // Returns false at the first step that fails. A socket that could not be created is caught here
  // too, as bind or connect then fails on its descriptor.
  bool Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(addr);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) return false;
    if (listen(listener.get(), 1) != 0) return false;
    // The address was bound with port 0, so the kernel picked a free port. Reading it back into
    // addr gives connect the real one; without this it would aim at port 0.
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) return false;
    if (connect(client.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) return false;
    // One thread is enough: the kernel completes the handshake for a listening socket by itself,
    // so the blocking connect has returned before accept picks up the finished connection.
    server = core::UniqueFd(accept(listener.get(), nullptr, nullptr));
    return server.get() >= 0;
  }
};

// The labels of the kernel TCP statistics, in page order.
constexpr const char* kTCPLabels[] = {
    "state",          "ca_state",      "retransmits",    "probes",        "backoff",
    "options",        "rto",           "ato",            "snd_mss",       "rcv_mss",
    "unacked",        "sacked",        "lost",           "retrans",       "packets",
    "last_data_sent", "last_ack_sent", "last_data_recv", "last_ack_recv", "pmtu",
    "rcv_ssthresh",   "rtt",           "rttvar",         "snd_ssthresh",  "snd_cwnd",
    "advmss",         "reordering",    "rcv_rtt",        "rcv_space",     "total_retrans",
    "tcp_congestion_control"};

TEST_F(ChannelPageTest, KernelTCPStatistics) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Connect());
  // The pair is declared before the counter and so is destroyed after it, which keeps the
  // descriptor open throughout.
  SocketCounter counter(pair.client.get());
  Manager m;
  std::shared_ptr<ClientConnStatus> record = client(m, "backend", "127.0.0.1:5", "127.0.0.1:6", true);
  const std::string query = "channel=" + record->ID().String();
  // The section is left out when the record has no counter, and likewise below when its counter
  // offers no TCP statistics.
  EXPECT_EQ(renderStatus(m, query, "client").html.find("Kernel TCP Stats:"), std::string::npos);
  FixedCounter plain;
  record->SetActiveCounter(&plain);
  EXPECT_EQ(renderStatus(m, query, "client").html.find("Kernel TCP Stats:"), std::string::npos);

  record->SetActiveCounter(&counter);
  const Page page = renderStatus(m, query, "client");
  // Items 0 to 2 are the address, "Reachable" and "Connected". No QOS was set, so there is no line
  // for it and the statistics come at index 3.
  EXPECT_EQ(detailItems(page).at(3), "Kernel TCP Stats:");
  std::vector<std::string> items;
  for (const htmltree::Node* li : page.doc.FindAll("ul").at(1)->Elements()) items.push_back(li->Text());
  // Thirty numeric fields and the congestion control name. Stopping here on a mismatch also keeps
  // the loop within kTCPLabels and the fixed indexes below within items.
  ASSERT_EQ(items.size(), 31u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_TRUE(items[i].starts_with(std::string(kTCPLabels[i]) + "=")) << items[i];
  }
  EXPECT_EQ(items[0], "state=1");  // established
  EXPECT_TRUE(items[1].starts_with("ca_state=0x")) << items[1];
  // Item 15 is last_data_sent, the first of the four shown as a relative time.
  EXPECT_NE(items[15].find(" second(s) ago ("), std::string::npos) << items[15];
  // The name depends on the machine, so only its quotes and the presence of at least one character
  // between them are checked.
  EXPECT_TRUE(items[30].starts_with("tcp_congestion_control=\"") && items[30].ends_with("\"") &&
              items[30].size() > std::string("tcp_congestion_control=\"\"").size())
      << items[30];
}

// A counter that offers fixed TCP statistics, every field a different value.
class FakeTCPCounter final : public ActiveCounter, public TCPListener {
 public:
  int64_t ActiveCount() override { return 1; }
  std::optional<TCPInfo> Listen() override {
    // The numbers follow the field positions, so two swapped fields show up under the wrong
    // labels. The second value prints as 0x1b only if that field is shown in hex, and the four
    // from 16000 to 19000 are milliseconds, shown as 16 to 19 seconds.
    return TCPInfo{1,  0x1b, 3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16000,
                   17000, 18000, 19000, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, "c<ubic>"};
  }
};

TEST_F(ChannelPageTest, KernelTCPStatisticsEachUnderItsLabel) {
  FakeTCPCounter counter;
  Manager m;
  std::shared_ptr<ClientConnStatus> record = client(m, "backend", "127.0.0.1:5", "127.0.0.1:6", true);
  record->SetActiveCounter(&counter);
  const Page page = renderStatus(m, "channel=" + record->ID().String(), "client");
  std::vector<std::string> items;
  for (const htmltree::Node* li : page.doc.FindAll("ul").at(1)->Elements()) items.push_back(li->Text());
  // The value shown under each label of kTCPLabels; the four "last_" ones go
  // through "relativeTime" (seconds, then the wall-clock time).
  const std::vector<std::string> values = {"1",  "0x1b", "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10", "11",
                                           "12", "13",   "14", "15", "16", "17", "18", "19", "20", "21", "22",
                                           "23", "24",   "25", "26", "27", "28", "29", "30", "\"c<ubic>\""};
  ASSERT_EQ(items.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string want = std::string(kTCPLabels[i]) + "=" + values[i];
    // For 16000 the item starts "last_data_sent=16.000000 second(s) ago (". The rest is left
    // unchecked, because the clock is not pinned in this test.
    if (want.starts_with("last_")) {
      EXPECT_TRUE(items[i].starts_with(want + ".000000 second(s) ago (")) << items[i];
    } else {
      EXPECT_EQ(items[i], want);
    }
  }
  EXPECT_NE(page.html.find("=\"c&lt;ubic&gt;\""), std::string::npos) << "the name is escaped";
}

TEST_F(ChannelPageTest, RelativeTime) {
  {
    // The C library keeps the time zone it has read, so tzset is needed after the variable
    // changes. The inner block ends the override before the last tzset, which then picks up the
    // zone the process had before.
    core::ScopedEnv zone("TZ", "UTC");
    tzset();
    core::FakeClock clock;  // 2023-11-14 22:13:20 UTC
    // 1500 milliseconds before 22:13:20 is 22:13:18.5; a whole second, as in the next check,
    // prints without a fraction.
    EXPECT_EQ(relativeTime(1500), "1.500000 second(s) ago (2023-11-14 22:13:18.5 +0000 UTC)");
    EXPECT_EQ(relativeTime(0), "0.000000 second(s) ago (2023-11-14 22:13:20 +0000 UTC)");
  }
  tzset();
}

}  // namespace
}  // namespace rpcstats
