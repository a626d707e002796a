#!/usr/bin/perl
# Writes a small MaxMind-format country database for the tests and the bench:
#   make_country_db.pl OUT.mmdb NETWORK=CC [NETWORK=CC ...]
# e.g. 203.0.113.0/24=NZ 2001:db8::/32=JP. Reserved networks are kept (the
# tests use documentation addresses); IPv4 is also found under ::/96.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

die "usage: $0 OUT.mmdb NETWORK=CC...\n" unless @ARGV >= 2;
my $out = shift @ARGV;

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'Vessaro-Test-Country',
    languages                => ['en'],
    description              => { en => 'Countries of test networks' },
    remove_reserved_networks => 0,
    alias_ipv6_to_ipv4       => 1,
    map_key_type_callback    => sub { $_[0] eq 'iso_code' ? 'utf8_string' : 'map' },
);
for my $pair (@ARGV) {
    my ($network, $country) = split /=/, $pair, 2;
    die "not NETWORK=CC: $pair\n" unless defined $country && $country =~ /^[A-Z]{2}$/;
    $tree->insert_network($network, { country => { iso_code => $country } });
}
open my $fh, '>:raw', $out or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close $fh or die "cannot write $out: $!\n";
