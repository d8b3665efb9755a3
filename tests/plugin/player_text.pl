#!/usr/bin/env perl
# The player's text (as the release zip holds it) against the plugin's own
# messages: every line the plugin can log is quoted, each exactly as the
# message header writes it (with its "[KOVI-RovIzo] " prefix), no quoted line
# is one the plugin does not log, and the text says where the game and its
# log are. Its report section asks only what a player can give: its list
# names no developer tool, and a sentence that names one says what the
# maintainer does with it; it says where to report (a web page, or where the
# player got the plugin). The text names no developer file, and it names the
# game version the release was made for or says plainly that it names none.
#   player_text.pl PLAYER_TEXT MESSAGE_HEADER...
use strict;
use warnings;

my ($text_file, @headers) = @ARGV;
die "usage: player_text.pl PLAYER_TEXT MESSAGE_HEADER...\n" unless $text_file && @headers;

# The messages: `inline constexpr char kName[] = "..." "...";`, adjacent
# literals joined. A message the plugin completes (an offset, a mod's name)
# is a prefix: its name ends in Prefix, or its text in "+".
my (%exact, %prefix);
for my $h (@headers) {
  open my $fh, '<', $h or die "$h: $!\n";
  my $src = do { local $/; <$fh> };
  while ($src =~ /constexpr\s+char\s+(k\w+)\[\]\s*=\s*((?:\s*"[^"]*")+)\s*;/g) {
    my ($name, $lits) = ($1, $2);
    my $msg = join '', $lits =~ /"([^"]*)"/g;
    if ($name =~ /Prefix$/ || $msg =~ /\+$/) { $prefix{$msg} = $name } else { $exact{$msg} = $name }
  }
}
die "no messages found in @headers\n" unless %exact && %prefix;

open my $fh, '<', $text_file or die "$text_file: $!\n";
my @lines = map { s/\r?\n$//r } <$fh>;
my $text = join "\n", @lines;
my @faults;

# The lines of ours the text quotes, indented, as the log shows them.
my %quoted;
for my $line (@lines) {
  next unless $line =~ /^\s+(\[KOVI-RovIzo\] .*?)\s*$/;
  my $q = $1;
  $q =~ s/\s{2,}.*$//;  # a note after the line, set off by spaces
  if (exists $exact{$q}) { $quoted{$q} = 1; next }
  my ($p) = grep { index($q, $_) == 0 } keys %prefix;
  if (defined $p) { $quoted{$p} = 1; next }
  push @faults, "quotes a line the plugin never logs: $q";
}
for my $m (sort keys %exact, sort keys %prefix) {
  push @faults, "does not quote " . ($exact{$m} // $prefix{$m}) . ": $m" unless $quoted{$m};
}

for my $needed ('bin/win_x64/eurotrucks2.exe', 'game.log.txt', 'Documents', '"[KOVI-RovIzo] "') {
  push @faults, "does not name $needed" unless index($text, $needed) >= 0;
}
push @faults, "has an unfilled placeholder: $1" if $text =~ /(@[A-Z_]+@)/;
# Nothing in it is for a developer: no file of the checkout is named.
push @faults, "names a developer file: $1"
  if $text =~ m{(CMakeLists\.txt|\b[\w-]+\.(?:h|cpp|cmake|S|jsonl|tsv)\b|\b(?:sdk|scripts|hostsim|cmake|tools|tests)/\S*)};

# The game version: named, or plainly not, with how a player tells.
my ($version_at) = grep { $lines[$_] eq 'Which game version' } 0 .. $#lines;
my $version_text = defined $version_at ? join(" ", @lines[$version_at + 2 .. $#lines]) : "";
$version_text =~ s/\s+/ /g;
$version_text =~ s/ [^ ]+ -{3,} .*//;  # up to the next heading
push @faults, 'its "Which game version" section neither names the game version nor says it names none'
  . ' and that the four "Found" lines tell'
  unless $version_text =~ /made for the game version \S/
  || ($version_text =~ /does not name a game version/ && $version_text =~ /four "Found"/);

# The report section: from its heading to the next one (a line of dashes
# under a title).
my ($start) = grep { $lines[$_] eq 'Reporting a problem' } 0 .. $#lines;
if (!defined $start) {
  push @faults, 'has no section "Reporting a problem"';
} else {
  my $end = $start + 2;
  ++$end while $end < @lines && !($end + 1 < @lines && $lines[$end + 1] =~ /^-{3,}$/);
  my $section = join "\n", @lines[$start + 2 .. $end - 1];
  my $tool = qr{\b(sigcheck|sigmake|hook-probe|hostsim|x64-decode-check|wine-run|cmake|ctest
                   |make\ (?:demo|test|dist|bench|all|help|clean|distclean|bootstrap)\b|scripts/\S*)}x;
  # List items ("- " and their indented lines), and the rest in sentences.
  my @items = $section =~ /^- (.*(?:\n  .*)*)/mg;
  (my $prose = $section) =~ s/^- .*(?:\n  .*)*//mg;
  for my $item (@items) {
    push @faults, "asks the player for what needs a developer tool ($1): $item" =~ s/\s+/ /gr if $item =~ $tool;
  }
  for my $sentence (split /(?<=\.)\s+/, $prose) {
    next unless $sentence =~ $tool && $sentence !~ /\bmaintainer\b/;
    push @faults, "names a developer tool ($1) in the report section: $sentence" =~ s/\s+/ /gr;
  }
  for my $asked ('"[KOVI-RovIzo] "', "the game's version, as the game shows it", 'what you did') {
    push @faults, "the report section does not ask for $asked" unless index($section =~ s/\s+/ /gr, $asked) >= 0;
  }
  push @faults, "the report section does not say that the maintainer checks the build with sigcheck"
    unless grep { /\bmaintainer\b/ && /\bsigcheck\b/ } split /(?<=\.)\s+/, $prose;
  # Where to report: a page a player can open, or where they got the plugin.
  my ($where) = $section =~ /^Where: (.*)$/m;
  push @faults, 'the report section has no "Where: " line' unless defined $where;
  push @faults, "the report section's \"Where:\" names no place a player can reach: $where"
    if defined $where && $where !~ m{^\S+://\S+$} && $where !~ /\byou downloaded\b/;
}

if (@faults) {
  print "$text_file:\n", map { "  $_\n" } @faults;
  exit 1;
}
printf "%s quotes all %d messages exactly\n", $text_file, scalar(keys %exact) + scalar(keys %prefix);
